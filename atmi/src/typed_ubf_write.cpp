#include <type_traits>

#include "typed_ubf_detail.hpp"

namespace atmi {
namespace {

// What one write hands the middleware: the value's address, length and type
// code. `number` keeps a converted numeric value alive for the call.
struct WriteArgs {
  union {
    long l;
    float f;
    double d;
  } number{};
  const char* data = nullptr;
  BFLDLEN len = 0;
  int usrtype = -1;  // -1: a kind that is not written
};

// Storage for the empty byte array: the middleware gets a valid address and
// length 0 and stores an empty occurrence.
const char kNoBytes = 0;

void FillArgs(const UBFInput& ival, WriteArgs& a) {
  std::visit(
      [&a](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::monostate>) {
          a.usrtype = -1;
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          a.number.l = static_cast<long>(static_cast<int64_t>(v));
          a.data = reinterpret_cast<const char*>(&a.number.l);
          a.usrtype = BFLD_LONG;
        } else if constexpr (std::is_integral_v<T>) {
          a.number.l = static_cast<long>(static_cast<uint64_t>(v));
          a.data = reinterpret_cast<const char*>(&a.number.l);
          a.usrtype = BFLD_LONG;
        } else if constexpr (std::is_same_v<T, float>) {
          a.number.f = v;
          a.data = reinterpret_cast<const char*>(&a.number.f);
          a.usrtype = BFLD_FLOAT;
        } else if constexpr (std::is_same_v<T, double>) {
          a.number.d = v;
          a.data = reinterpret_cast<const char*>(&a.number.d);
          a.usrtype = BFLD_DOUBLE;
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The text's own storage is zero-terminated; the middleware reads
          // it up to the first zero byte (length 0).
          a.data = v.c_str();
          a.usrtype = BFLD_STRING;
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          a.data = v.empty() ? &kNoBytes : reinterpret_cast<const char*>(v.data());
          a.len = static_cast<BFLDLEN>(v.size());
          a.usrtype = BFLD_CARRAY;
        } else {
          static_assert(!sizeof(T*), "every kind of UBFInput must be handled");
        }
      },
      ival);
}

}  // namespace

UBFError TypedUBF::BChgCombined(int bfldid, int occ, const UBFInput& ival, bool do_add) {
  WriteArgs a;
  FillArgs(ival, a);
  if (a.usrtype < 0) return detail::ErrUnknownKind();
  int rc = do_add ? CBadd(Buf.C_ptr, bfldid, a.data, a.len, a.usrtype)
                  : CBchg(Buf.C_ptr, bfldid, occ, a.data, a.len, a.usrtype);
  return rc != 0 ? NewUBFError() : UBFError();
}

UBFError TypedUBF::BChg(int bfldid, int occ, const UBFInput& ival) {
  return BChgCombined(bfldid, occ, ival, false);
}

UBFError TypedUBF::BAdd(int bfldid, const UBFInput& ival) {
  return BChgCombined(bfldid, 0, ival, true);
}

}  // namespace atmi
