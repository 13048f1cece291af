/*
 * Gets values out of a buffer and answers presence and count questions. BGet asks the middleware
 * for the field's type and reads without conversion; the typed getters name the type they want and
 * let the middleware convert. Both rest on two helpers: ReadFixed fills a variable of known size,
 * ReadArea fills a 65,536-byte heap area that lives until the getter has copied its result. The
 * value beside an error is only a filler, so test the error first.
 */
#include <algorithm>
#include <cstring>

#include "ubf_fixed_errors.hpp"

namespace atmi {
namespace {

UBFH* Handle(ATMIBuf& buf) { return buf.C_ptr; }

// Bytes of a text the middleware left in area: up to the first zero byte,
// never past the length it reported nor past the area.
std::string TextOf(const char* area, BFLDLEN len) {
  // The reported length is held within 0 to 65,536 before it becomes unsigned; within that limit
  // the first zero byte ends the text, so 6 bytes holding "hello" and a zero give 5 characters.
  size_t limit = static_cast<size_t>(std::clamp(len, 0, detail::kValueArea));
  return std::string(area, strnlen(area, limit));
}

// Copies by length alone, because a byte array may contain zeros; a length of 0 gives an empty
// vector.
std::vector<uint8_t> BytesOf(const char* area, BFLDLEN len) {
  size_t n = static_cast<size_t>(std::clamp(len, 0, detail::kValueArea));
  return std::vector<uint8_t>(area, area + n);
}

// One fixed-size read: Bget when usrtype < 0, else CBget converting to usrtype.
template <typename T>
UBFError ReadFixed(UBFH* p_ub, int bfldid, int occ, int usrtype, T& out) {
  // The null length means the middleware is not told how large out is, so a T smaller than the
  // type it writes would be overrun.
  int rc = usrtype < 0 ? Bget(p_ub, bfldid, occ, reinterpret_cast<char*>(&out), nullptr)
                       : CBget(p_ub, bfldid, occ, reinterpret_cast<char*>(&out), nullptr, usrtype);
  return rc != 0 ? NewUBFError() : UBFError();
}

// One read into a 65,536-byte area; Bget when usrtype < 0, else CBget.
// area and len hold the result on success.
UBFError ReadArea(UBFH* p_ub, int bfldid, int occ, int usrtype, std::unique_ptr<char[]>& area,
                  BFLDLEN& len) {
  // Left unfilled, as only the bytes covered by the returned length are used, and those only after
  // a successful read.
  area = detail::NewArea(detail::kValueArea, false);
  if (!area) return detail::ErrNoMemory();
  // In: the room in the area. Out: the length of the value read.
  len = detail::kValueArea;
  int rc = usrtype < 0 ? Bget(p_ub, bfldid, occ, area.get(), &len)
                       : CBget(p_ub, bfldid, occ, area.get(), &len, usrtype);
  return rc != 0 ? NewUBFError() : UBFError();
}

}  // namespace

std::pair<UBFValue, UBFError> TypedUBF::BGet(int bfldid, int occ) {
  UBFH* p_ub = Handle(Buf);
  // Reads into storage of v's type; returns the value as the alternative of as's type.
  auto fixed = [&](auto v, auto as) -> std::pair<UBFValue, UBFError> {
    if (UBFError err = ReadFixed(p_ub, bfldid, occ, -1, v)) return {UBFValue(), err};
    // The argument as lends only its type. Naming the alternative avoids leaving the choice to the
    // variant's converting constructor, for which a long may fit several numeric alternatives.
    return {UBFValue(std::in_place_type<decltype(as)>, v), UBFError()};
  };
  int type = BFldType(bfldid);
  switch (type) {
    case BFLD_SHORT:
      return fixed(int16_t{0}, int16_t{});
    case BFLD_LONG:
      // The middleware writes a C long, so the read needs a long; the caller gets an int64_t.
      return fixed(long{0}, int64_t{});
    case BFLD_CHAR:
      return fixed(uint8_t{0}, uint8_t{});
    case BFLD_FLOAT:
      return fixed(float{0}, float{});
    case BFLD_DOUBLE:
      return fixed(double{0}, double{});
    case BFLD_STRING:
    case BFLD_CARRAY: {
      std::unique_ptr<char[]> area;
      BFLDLEN len = 0;
      if (UBFError err = ReadArea(p_ub, bfldid, occ, -1, area, len)) return {UBFValue(), err};
      // Both types share the read and part here: text stops at its first zero byte, a byte array
      // keeps its full length.
      if (type == BFLD_STRING) return {UBFValue(TextOf(area.get(), len)), UBFError()};
      return {UBFValue(BytesOf(area.get(), len)), UBFError()};
    }
    // A type outside the cases above is refused without a read, with the binding's fixed error.
    default:
      return {UBFValue(), detail::ErrInvalidField()};
  }
}

// Whatever the field's own type, the middleware converts to the one named by the code. In each
// getter the code and the variable must agree, since ReadFixed cannot check them.
std::pair<int16_t, UBFError> TypedUBF::BGetInt16(int bfldid, int occ) {
  int16_t v = 0;
  if (UBFError err = ReadFixed(Handle(Buf), bfldid, occ, BFLD_SHORT, v)) return {0, err};
  return {v, UBFError()};
}

std::pair<int64_t, UBFError> TypedUBF::BGetInt64(int bfldid, int occ) {
  // Declared long to match BFLD_LONG; int64_t need not be the same type.
  long v = 0;
  if (UBFError err = ReadFixed(Handle(Buf), bfldid, occ, BFLD_LONG, v)) return {0, err};
  return {static_cast<int64_t>(v), UBFError()};
}

std::pair<uint8_t, UBFError> TypedUBF::BGetByte(int bfldid, int occ) {
  uint8_t v = 0;
  if (UBFError err = ReadFixed(Handle(Buf), bfldid, occ, BFLD_CHAR, v)) return {0, err};
  return {v, UBFError()};
}

std::pair<float, UBFError> TypedUBF::BGetFloat32(int bfldid, int occ) {
  float v = 0;
  if (UBFError err = ReadFixed(Handle(Buf), bfldid, occ, BFLD_FLOAT, v)) return {0, err};
  return {v, UBFError()};
}

std::pair<double, UBFError> TypedUBF::BGetFloat64(int bfldid, int occ) {
  double v = 0;
  if (UBFError err = ReadFixed(Handle(Buf), bfldid, occ, BFLD_DOUBLE, v)) return {0, err};
  return {v, UBFError()};
}

std::pair<std::string, UBFError> TypedUBF::BGetString(int bfldid, int occ) {
  std::unique_ptr<char[]> area;
  BFLDLEN len = 0;
  if (UBFError err = ReadArea(Handle(Buf), bfldid, occ, BFLD_STRING, area, len)) return {std::string(), err};
  return {TextOf(area.get(), len), UBFError()};
}

std::pair<std::vector<uint8_t>, UBFError> TypedUBF::BGetByteArr(int bfldid, int occ) {
  std::unique_ptr<char[]> area;
  BFLDLEN len = 0;
  if (UBFError err = ReadArea(Handle(Buf), bfldid, occ, BFLD_CARRAY, area, len))
    return {std::vector<uint8_t>(), err};
  return {BytesOf(area.get(), len), UBFError()};
}

// A failed call also gives false, as only 1 counts as present.
bool TypedUBF::BPres(int bfldid, int occ) { return Bpres(Handle(Buf), bfldid, occ) == 1; }

// An absent field is a count of 0 without an error; -1 comes with one.
std::pair<int, UBFError> TypedUBF::BOccur(int bfldid) {
  BFLDOCC n = Boccur(Handle(Buf), bfldid);
  if (n == -1) return {-1, NewUBFError()};
  return {n, UBFError()};
}

}  // namespace atmi
