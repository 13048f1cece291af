#include <algorithm>
#include <cstring>

#include "typed_ubf_detail.hpp"

namespace atmi {
namespace {

UBFH* Handle(ATMIBuf& buf) { return buf.C_ptr; }

// Bytes of a text the middleware left in area: up to the first zero byte,
// never past the length it reported nor past the area.
std::string TextOf(const char* area, BFLDLEN len) {
  // The clamp keeps a negative length from becoming a huge size_t: -1 gives 0, and 70000 gives
  // 65536.
  size_t limit = static_cast<size_t>(std::clamp(len, 0, detail::kValueArea));
  return std::string(area, strnlen(area, limit));
}

// Zero bytes are data here, so unlike TextOf this does not stop at one: a length of 4 gives four
// bytes whatever they hold.
std::vector<uint8_t> BytesOf(const char* area, BFLDLEN len) {
  size_t n = static_cast<size_t>(std::clamp(len, 0, detail::kValueArea));
  return std::vector<uint8_t>(area, area + n);
}

// One fixed-size read: Bget when usrtype < 0, else CBget converting to usrtype.
template <typename T>
UBFError ReadFixed(UBFH* p_ub, int bfldid, int occ, int usrtype, T& out) {
  // No length is passed, so nothing limits the write to out: T must have the size of the field's
  // own type, or of usrtype when converting.
  int rc = usrtype < 0 ? Bget(p_ub, bfldid, occ, reinterpret_cast<char*>(&out), nullptr)
                       : CBget(p_ub, bfldid, occ, reinterpret_cast<char*>(&out), nullptr, usrtype);
  return rc != 0 ? NewUBFError() : UBFError();
}

// One read into a 65,536-byte area; Bget when usrtype < 0, else CBget.
// area and len hold the result on success.
UBFError ReadArea(UBFH* p_ub, int bfldid, int occ, int usrtype, std::unique_ptr<char[]>& area,
                  BFLDLEN& len) {
  area = detail::NewArea(detail::kValueArea, false);
  if (!area) return detail::ErrNoMemory();
  // Tells the middleware how much room the area has; the call replaces it with the value's length.
  len = detail::kValueArea;
  int rc = usrtype < 0 ? Bget(p_ub, bfldid, occ, area.get(), &len)
                       : CBget(p_ub, bfldid, occ, area.get(), &len, usrtype);
  return rc != 0 ? NewUBFError() : UBFError();
}

}  // namespace

std::pair<UBFValue, UBFError> TypedUBF::BGet(int bfldid, int occ) {
  UBFH* p_ub = Handle(Buf);
  std::pair<UBFValue, UBFError> out;
  // Reads into storage of type Storage and keeps the value as alternative Alt.
  auto fixed = [&]<typename Storage, typename Alt>() {
    // Storage is the C type the middleware writes, Alt the type the caller finds in the variant;
    // they differ for BFLD_LONG, a C long kept as int64_t.
    Storage v{};
    out.second = ReadFixed(p_ub, bfldid, occ, -1, v);
    if (!out.second) out.first.emplace<Alt>(static_cast<Alt>(v));
  };
  int type = BFldType(bfldid);
  switch (type) {
    case BFLD_SHORT: fixed.operator()<int16_t, int16_t>(); break;
    case BFLD_LONG: fixed.operator()<long, int64_t>(); break;
    case BFLD_CHAR: fixed.operator()<uint8_t, uint8_t>(); break;
    case BFLD_FLOAT: fixed.operator()<float, float>(); break;
    case BFLD_DOUBLE: fixed.operator()<double, double>(); break;
    case BFLD_STRING:
    case BFLD_CARRAY: {
      std::unique_ptr<char[]> area;
      BFLDLEN len = 0;
      out.second = ReadArea(p_ub, bfldid, occ, -1, area, len);
      // The area was not zeroed, so after a failed read it holds nothing that may be copied out.
      if (out.second) break;
      if (type == BFLD_STRING)
        out.first.emplace<std::string>(TextOf(area.get(), len));
      else
        out.first.emplace<std::vector<uint8_t>>(BytesOf(area.get(), len));
      break;
    }
    // No read is tried for other types, so the error is the binding's own and not taken from the
    // middleware.
    default: out.second = detail::ErrInvalidField();
  }
  return out;
}

// The BFLD_SHORT code asks for the conversion and must match the type of v; the getters below pair
// their codes and variables in the same way.
std::pair<int16_t, UBFError> TypedUBF::BGetInt16(int bfldid, int occ) {
  int16_t v = 0;
  if (UBFError err = ReadFixed(Handle(Buf), bfldid, occ, BFLD_SHORT, v)) return {0, err};
  return {v, UBFError()};
}

std::pair<int64_t, UBFError> TypedUBF::BGetInt64(int bfldid, int occ) {
  // Read as long, which is what BFLD_LONG writes, and cast to the fixed width afterwards.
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
  // Most texts fit a small area on the stack. The full area is a large block
  // that every free makes the allocator tidy up, and a call may read a text
  // each time.
  char small[256];
  BFLDLEN len = sizeof small;
  if (CBget(Handle(Buf), bfldid, occ, small, &len, BFLD_STRING) == 0)
    return {TextOf(small, len), UBFError()};
  if (Berror != BNOSPACE) return {std::string(), NewUBFError()};
  std::unique_ptr<char[]> area;
  if (UBFError err = ReadArea(Handle(Buf), bfldid, occ, BFLD_STRING, area, len))
    return {std::string(), err};
  return {TextOf(area.get(), len), UBFError()};
}

std::pair<std::vector<uint8_t>, UBFError> TypedUBF::BGetByteArr(int bfldid, int occ) {
  std::unique_ptr<char[]> area;
  BFLDLEN len = 0;
  if (UBFError err = ReadArea(Handle(Buf), bfldid, occ, BFLD_CARRAY, area, len))
    return {std::vector<uint8_t>(), err};
  return {BytesOf(area.get(), len), UBFError()};
}

// Reports no error: any result but 1 reads as absent.
bool TypedUBF::BPres(int bfldid, int occ) { return Bpres(Handle(Buf), bfldid, occ) == 1; }

std::pair<int, UBFError> TypedUBF::BOccur(int bfldid) {
  BFLDOCC n = Boccur(Handle(Buf), bfldid);
  // A count of 0 is a normal answer; only -1 is a failure.
  if (n == -1) return {-1, NewUBFError()};
  return {n, UBFError()};
}

}  // namespace atmi
