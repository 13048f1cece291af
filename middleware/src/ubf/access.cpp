// Field reading and writing: Bget, CBget, CBchg, CBadd, Bpres, Boccur, Blen, Bnext.
#include "access.hpp"

#include <climits>
#include <cstring>
#include <new>

#include "berror.hpp"
#include "convert.hpp"

namespace kvt::ubf {
namespace {

// The stored form of an empty occurrence: zero, or an empty text.
const char kZeros[8] = {};
// An empty string still takes one byte, its terminator, so stored string lengths count the
// terminator.
size_t EmptySize(int type) { return type == BFLD_STRING ? 1 : FixedSize(type); }

// What a caller passes as a value of usrtype, as a Value (a long widened to int64).
int ValueIn(const char* buf, BFLDLEN len, int usrtype, int64_t* long_area, Value* v) {
  // Errors are returned as positive codes and not set here; ChangeOrAdd hands them to Fail.
  if (usrtype < 0 || usrtype > kMaxType) return BTYPERR;
  if (usrtype == BFLD_CARRAY) {
    // A null carray of length 0 is accepted and pointed at kZeros, so the value's data is never
    // null. Only carrays use len; the other types take their size from the type or the text.
    if (len < 0 || (buf == nullptr && len > 0)) return BEINVAL;
    *v = Value{usrtype, buf != nullptr ? buf : kZeros, static_cast<size_t>(len)};
    return 0;
  }
  if (buf == nullptr) return BEINVAL;
  switch (usrtype) {
    // The value points into long_area, not into buf, so the caller's variable must live as long as
    // *v.
    case BFLD_LONG: {
      long l;
      std::memcpy(&l, buf, sizeof l);
      *long_area = l;
      *v = Value{usrtype, reinterpret_cast<const char*>(long_area), sizeof *long_area};
      return 0;
    }
    case BFLD_STRING: *v = Value{usrtype, buf, std::strlen(buf)}; return 0;
    default: *v = Value{usrtype, buf, FixedSize(usrtype)}; return 0;
  }
}

// Shared body of CBchg and CBadd: checks the call, brings the caller's value into the field's
// stored form, then lets PutOccurrence write it. Convert may throw bad_alloc, which the extern "C"
// callers catch.
int ChangeOrAdd(UBFH* p_ub, BFLDID id, BFLDOCC occ, bool add, const char* buf, BFLDLEN len,
                int usrtype) {
  Header h;
  if (!CheckCall(p_ub, &h, id)) return -1;
  // An add ignores the occ passed in and works out its own below, so only a change can have a bad
  // one.
  if (!add && occ < 0) return Fail(BEINVAL);
  int64_t long_area;
  Value v;
  if (int rc = ValueIn(buf, len, usrtype, &long_area, &v)) return Fail(rc);
  int type = TypeOf(id);
  std::string converted;
  const char* data = v.data;
  size_t data_len = v.len;
  // Strings are converted even to their own type, because ValueIn measured them with strlen and
  // the stored form includes the terminator. data then points into converted, which must outlive
  // the write.
  if (type != usrtype || type == BFLD_STRING) {
    if (int rc = Convert(v, type, &converted)) return Fail(rc);
    data = converted.data();
    data_len = converted.size();
  }
  if (add) {
    Span span;
    if (FindField(p_ub, h, id, &span) < 0) return -1;
    // An occurrence equal to the count makes PutOccurrence append without empties.
    occ = span.count;
  }
  return PutOccurrence(p_ub, &h, id, occ, data, data_len);
}

}  // namespace

int CopyOut(int type, const char* stored, size_t stored_len, char* buf, BFLDLEN* len) {
  size_t out_len = stored_len;
  // A long is stored in 64 bits but handed over as the platform's long, so the size reported and
  // checked is that of the latter.
  if (type == BFLD_LONG) out_len = sizeof(long);
  if (out_len > static_cast<size_t>(INT_MAX)) return Fail(BNOSPACE);
  // A null buf asks for the length only: *len is then pure output, and its value on entry is not
  // looked at.
  if (buf == nullptr) {
    if (len != nullptr) *len = static_cast<BFLDLEN>(out_len);
    return 0;
  }
  if (len == nullptr && (type == BFLD_STRING || type == BFLD_CARRAY)) return Fail(BEINVAL);
  if (len != nullptr && (*len < 0 || static_cast<size_t>(*len) < out_len)) return Fail(BNOSPACE);
  if (type == BFLD_LONG) {
    int64_t wide;
    std::memcpy(&wide, stored, sizeof wide);
    // Can only fail where long is narrower than 64 bits; the value is refused rather than cut.
    if (wide < LONG_MIN || wide > LONG_MAX) return Fail(BBADCONV);
    long l = static_cast<long>(wide);
    std::memcpy(buf, &l, sizeof l);
  } else if (out_len > 0) {
    std::memcpy(buf, stored, out_len);
  }
  if (len != nullptr) *len = static_cast<BFLDLEN>(out_len);
  return 0;
}

// Expects occ to be at least 0, which ChangeOrAdd ensures, and data already in stored form. Both
// branches make room with a single Splice before writing anything, so a failed one leaves no
// half-made change.
int PutOccurrence(UBFH* p_ub, Header* h, BFLDID id, BFLDOCC occ, const char* data, size_t len) {
  if (len > kMaxBufferSize) return Fail(BNOSPACE);
  Span span;
  if (FindField(p_ub, *h, id, &span) < 0) return -1;
  if (occ < span.count) {
    Entry e;
    Walker w(p_ub, *h, span.begin);
    // Entries of a field lie side by side from span.begin, so occ + 1 steps end on the one wanted.
    for (BFLDOCC i = 0; i <= occ; ++i) w.Next(&e);
    if (Splice(p_ub, h, e.offset, e.size(), EntrySize(len)) != 0) return -1;
    PutEntry(p_ub + e.offset, id, data, len);
    return 0;
  }
  int type = TypeOf(id);
  // With 2 occurrences present and occ 5, empties is 3: they become occurrences 2, 3 and 4, and
  // the value goes in as 5.
  uint64_t empties = static_cast<uint64_t>(occ - span.count);
  uint64_t empty_size = EntrySize(EmptySize(type));
  // Dividing bounds the product before it is formed, so a huge occ cannot overflow the size given
  // to Splice.
  if (empties > kMaxBufferSize / empty_size) return Fail(BNOSPACE);
  if (Splice(p_ub, h, span.end, 0, empties * empty_size + EntrySize(len)) != 0) return -1;
  char* p = p_ub + span.end;
  for (uint64_t i = 0; i < empties; ++i, p += empty_size) {
    PutEntry(p, id, kZeros, EmptySize(type));
  }
  PutEntry(p, id, data, len);
  return 0;
}

}  // namespace kvt::ubf

using namespace kvt::ubf;

namespace {

// Where this thread's Bnext walk stands.
struct NextState {
  const UBFH* buf = nullptr;  // null: no walk started
  // Generation of the buffer at the last step; pos can be trusted only while the header still
  // carries it.
  uint32_t gen = 0;
  size_t pos = 0;         // of the entry after the last one returned
  BFLDID id = BBADFLDID;  // the last one returned; BBADFLDID at the end
  BFLDOCC occ = -1;
};
// One walk per thread: starting on another buffer drops the walk in progress.
thread_local NextState t_next;

// Whether occurrence occ of e comes after the last one the walk returned.
bool After(const Entry& e, BFLDOCC occ, const NextState& s) {
  // Identifiers compare as unsigned. Stopping at the first later entry relies on the buffer being
  // sorted in that order.
  uint32_t a = static_cast<uint32_t>(e.id), b = static_cast<uint32_t>(s.id);
  return a > b || (a == b && occ > s.occ);
}

// Finds the occurrence after the walk's position: 1 found, 0 end, -1 damaged.
int NextOccurrence(const UBFH* p_ub, const Header& h, bool first, NextState* s, Entry* e,
                   BFLDOCC* e_occ) {
  *e_occ = 0;
  if (first) {
    Walker w(p_ub, h);
    int rc = w.Next(e);
    s->pos = w.pos();
    return rc;
  }
  if (s->gen == h.gen && s->pos <= h.used) {
    Walker w(p_ub, h, s->pos);
    int rc = w.Next(e);
    // The same identifier as last time means the next occurrence of that field; a new one starts
    // at 0.
    if (rc == 1 && e->id == s->id) *e_occ = s->occ + 1;
    s->pos = w.pos();
    return rc;
  }
  // The buffer changed since the last step: go on after the last occurrence
  // returned, wherever it lies now.
  Walker w(p_ub, h);
  BFLDID prev = BBADFLDID;
  int rc;
  // Occurrence numbers are not stored, so they are counted along each run of equal identifiers.
  // After returning occurrence 1 of a field, a rescan passes its 0 and 1 and stops at 2, or at the
  // next field if there is no 2.
  while ((rc = w.Next(e)) == 1) {
    *e_occ = e->id == prev ? *e_occ + 1 : 0;
    prev = e->id;
    if (After(*e, *e_occ, *s)) break;
  }
  s->pos = w.pos();
  return rc;
}

}  // namespace

extern "C" int Bget(UBFH* p_ub, BFLDID bfldid, BFLDOCC occ, char* buf, BFLDLEN* len) {
  Header h;
  Entry e;
  if (!FindCallOccurrence(p_ub, bfldid, occ, &h, &e)) return -1;
  return CopyOut(TypeOf(bfldid), e.data, e.len, buf, len);
}

// The function-level try keeps a bad_alloc from the conversion from leaving through the C
// interface.
extern "C" int CBget(UBFH* p_ub, BFLDID bfldid, BFLDOCC occ, char* buf, BFLDLEN* len,
                     int usrtype) try {
  Header h;
  if (!CheckCall(p_ub, &h, bfldid)) return -1;
  if (occ < 0) return Fail(BEINVAL);
  if (usrtype < 0 || usrtype > kMaxType) return Fail(BTYPERR);
  Entry e;
  int rc = FindOccurrence(p_ub, h, bfldid, occ, &e);
  // A negative rc has its error set already; 0 only means absent and needs BNOTPRES.
  if (rc <= 0) return rc < 0 ? -1 : Fail(BNOTPRES);
  int type = TypeOf(bfldid);
  if (type == usrtype) return CopyOut(type, e.data, e.len, buf, len);
  std::string converted;
  if (int crc = Convert(StoredValue(type, e.data, e.len), usrtype, &converted)) return Fail(crc);
  return CopyOut(usrtype, converted.data(), converted.size(), buf, len);
} catch (const std::bad_alloc&) {
  return Fail(BMALLOC);
}

extern "C" int CBchg(UBFH* p_ub, BFLDID bfldid, BFLDOCC occ, const char* buf, BFLDLEN len,
                     int usrtype) try {
  return ChangeOrAdd(p_ub, bfldid, occ, false, buf, len, usrtype);
} catch (const std::bad_alloc&) {
  return Fail(BMALLOC);
}

extern "C" int CBadd(UBFH* p_ub, BFLDID bfldid, const char* buf, BFLDLEN len, int usrtype) try {
  return ChangeOrAdd(p_ub, bfldid, 0, true, buf, len, usrtype);
} catch (const std::bad_alloc&) {
  return Fail(BMALLOC);
}

extern "C" int Bpres(UBFH* p_ub, BFLDID bfldid, BFLDOCC occ) {
  Header h;
  if (!CheckCall(p_ub, &h, bfldid)) return 0;
  // Fail returns -1, which would read as true here, so the comma turns the result into 0.
  if (occ < 0) return Fail(BEINVAL), 0;
  Entry e;
  int rc = FindOccurrence(p_ub, h, bfldid, occ, &e);
  if (rc == 0) Fail(BNOTPRES);
  return rc == 1 ? 1 : 0;
}

extern "C" BFLDOCC Boccur(UBFH* p_ub, BFLDID bfldid) {
  Header h;
  if (!CheckCall(p_ub, &h, bfldid)) return -1;
  Span span;
  if (FindField(p_ub, h, bfldid, &span) < 0) return -1;
  return span.count;
}

extern "C" int Blen(UBFH* p_ub, BFLDID bfldid, BFLDOCC occ) {
  Header h;
  Entry e;
  if (!FindCallOccurrence(p_ub, bfldid, occ, &h, &e)) return -1;
  return TypeOf(bfldid) == BFLD_LONG ? static_cast<int>(sizeof(long)) : static_cast<int>(e.len);
}

// Returns 1 with an occurrence, 0 at the end and -1 on error. The position is kept in t_next; of
// *bfldid only BFIRSTFLDID is acted on, to start afresh.
extern "C" int Bnext(UBFH* p_ub, BFLDID* bfldid, BFLDOCC* occ, char* buf, BFLDLEN* len) {
  Header h;
  if (!ReadHeader(p_ub, &h)) return -1;
  if (bfldid == nullptr || occ == nullptr) return Fail(BEINVAL);
  bool first = *bfldid == BFIRSTFLDID;
  if (!first && t_next.buf != p_ub) return Fail(BEINVAL);
  // Once the end is reached, further calls keep answering 0 until a new walk is started.
  if (!first && t_next.id == BBADFLDID) return Fail(BNOTPRES), 0;
  // Work on a copy: a value that does not fit leaves the walk where it was.
  NextState s = t_next;
  Entry e;
  BFLDOCC e_occ;
  int rc = NextOccurrence(p_ub, h, first, &s, &e, &e_occ);
  if (rc < 0) return -1;
  s.buf = p_ub;
  s.gen = h.gen;
  if (rc == 0) {
    s.id = BBADFLDID;
    t_next = s;
    return Fail(BNOTPRES), 0;
  }
  // On failure *bfldid is untouched too, so a first call can be repeated with more room. A null
  // buf succeeds, and the walk moves on.
  if (CopyOut(TypeOf(e.id), e.data, e.len, buf, len) != 0) return -1;
  s.id = e.id;
  s.occ = e_occ;
  t_next = s;
  *bfldid = e.id;
  *occ = e_occ;
  return 1;
}
