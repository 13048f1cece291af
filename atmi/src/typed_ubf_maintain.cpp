/*
 * Passes a buffer's upkeep to the middleware: deleting and projecting fields, walking and
 * measuring them, copying and merging buffers, and field table look-ups. Most methods make one
 * middleware call and turn its failure value into an error. That value differs from call to call,
 * -1 for some and any nonzero result for others, so each method makes its own comparison before
 * Check sees it.
 */
#include "typed_ubf_detail.hpp"

namespace atmi {
namespace {

// The identifier list as the middleware takes it: the caller's identifiers in
// order and BBADFLDID after the last. Null when it cannot be allocated.
std::unique_ptr<BFLDID[]> FieldList(const std::vector<int>& fldlist) {
  // One slot more than the identifiers, for the terminator: two identifiers take three slots, and
  // an empty vector gives a list of BBADFLDID alone.
  std::unique_ptr<BFLDID[]> list(new (std::nothrow) BFLDID[fldlist.size() + 1]);
  if (!list) return list;
  for (size_t i = 0; i < fldlist.size(); ++i) list[i] = static_cast<BFLDID>(fldlist[i]);
  list[fldlist.size()] = BBADFLDID;
  return list;
}

// The error is fetched only after ok is known to be false, so ok must come from the middleware
// call made just before.
UBFError Check(bool ok) { return ok ? UBFError() : NewUBFError(); }

std::pair<int64_t, UBFError> Size(long n) {
  if (n == -1) return {-1, NewUBFError()};
  return {static_cast<int64_t>(n), UBFError()};
}

}  // namespace

UBFError TypedUBF::BDel(int bfldid, int occ) { return Check(Bdel(Buf.C_ptr, bfldid, occ) != -1); }

UBFError TypedUBF::BDelAll(int bfldid) { return Check(Bdelall(Buf.C_ptr, bfldid) == 0); }

UBFError TypedUBF::BDelete(const std::vector<int>& fldlist) {
  auto list = FieldList(fldlist);
  if (!list) return detail::ErrNoMemory();
  return Check(Bdelete(Buf.C_ptr, list.get()) == 0);
}

UBFError TypedUBF::BProj(const std::vector<int>& fldlist) {
  auto list = FieldList(fldlist);
  if (!list) return detail::ErrNoMemory();
  return Check(Bproj(Buf.C_ptr, list.get()) == 0);
}

// The walk's position is not kept here: a start passes BFIRSTFLDID, a continuation passes -1 and
// relies on the middleware to remember the place. Begin each walk with first set. Any result but 1
// ends it with -1, -1 and the middleware's current error.
std::tuple<int, int, UBFError> TypedUBF::BNext(bool first) {
  BFLDID id = first ? BFIRSTFLDID : -1;
  BFLDOCC occ = 0;
  if (Bnext(Buf.C_ptr, &id, &occ, nullptr, nullptr) != 1) return {-1, -1, NewUBFError()};
  return {id, occ, UBFError()};
}

// Only -1 is a failure; a length of 0 is returned as a value.
std::pair<int, UBFError> TypedUBF::BLen(int bfldid, int occ) {
  int n = Blen(Buf.C_ptr, bfldid, occ);
  if (n == -1) return {-1, NewUBFError()};
  return {n, UBFError()};
}

std::pair<int64_t, UBFError> TypedUBF::BUsed() { return Size(Bused(Buf.C_ptr)); }

std::pair<int64_t, UBFError> TypedUBF::BUnused() { return Size(Bunused(Buf.C_ptr)); }

std::pair<int64_t, UBFError> TypedUBF::BSizeof() { return Size(Bsizeof(Buf.C_ptr)); }

std::pair<std::string, UBFError> TypedUBF::BType(int bfldid) {
  const char* name = Btype(bfldid);
  if (name == nullptr) return {std::string(), NewUBFError()};
  return {std::string(name), UBFError()};
}

bool TypedUBF::BIsUBF() { return Bisubf(Buf.C_ptr) == 1; }

// Between two buffers the middleware reports failure as -1.
UBFError TypedUBF::BInit(int len) { return Check(Binit(Buf.C_ptr, len) != -1); }

UBFError TypedUBF::BCpy(const TypedUBF& src) { return Check(Bcpy(Buf.C_ptr, src.Buf.C_ptr) != -1); }

UBFError TypedUBF::BConcat(const TypedUBF& src) {
  return Check(Bconcat(Buf.C_ptr, src.Buf.C_ptr) != -1);
}

UBFError TypedUBF::BUpdate(const TypedUBF& src) {
  return Check(Bupdate(Buf.C_ptr, src.Buf.C_ptr) != -1);
}

UBFError TypedUBF::BProjCpy(const TypedUBF& src, const std::vector<int>& fldlist) {
  auto list = FieldList(fldlist);
  if (!list) return detail::ErrNoMemory();
  return Check(Bprojcpy(Buf.C_ptr, src.Buf.C_ptr, list.get()) != -1);
}

// Left to Buf, which holds the C pointer the other methods pass on; hence the ATMIError instead of
// a UBFError.
ATMIError TypedUBF::TpRealloc(int64_t size) { return Buf.TpRealloc(size); }

// Field table look-ups: they answer from the field tables and the identifier
// alone, without a buffer.

int BFldType(int bfldid) { return Bfldtype(bfldid); }

// BBADFLDID is also what the caller gets on failure, with the reason in the error.
std::pair<int, UBFError> BFldId(const std::string& fldnm) {
  BFLDID id = Bfldid(fldnm.c_str());
  if (id == BBADFLDID) return {BBADFLDID, NewUBFError()};
  return {id, UBFError()};
}

int BFldNo(int bfldid) { return Bfldno(bfldid); }

std::pair<std::string, UBFError> BFname(int bfldid) {
  const char* name = Bfname(bfldid);
  if (name == nullptr) return {std::string(), NewUBFError()};
  return {std::string(name), UBFError()};
}

int BMkFldId(int fldtype, int bfldno) { return Bmkfldid(fldtype, bfldno); }

}  // namespace atmi
