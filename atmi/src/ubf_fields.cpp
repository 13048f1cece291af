/*
 * Forwards reallocation and the field table look-ups, adding an error only where the middleware
 * signals failure by BBADFLDID or a null name; the other look-ups hand back its number unchanged.
 */
#include <kvt/ubf.h>

#include "atmi/typed_ubf.hpp"

namespace atmi {

ATMIError TypedUBF::TpRealloc(int64_t size) { return Buf.TpRealloc(size); }

int BFldType(int bfldid) { return Bfldtype(bfldid); }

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
