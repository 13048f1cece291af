#include <cstring>

#include "typed_ubf_detail.hpp"

namespace atmi {
namespace {

// The printout's area of 65,536 times 10 bytes also holds its ending zero.
constexpr size_t kPrintRoom = 65536 * 10 - 1;

}  // namespace

UBFError TypedUBF::BPrint() { return Bprint(Buf.C_ptr) != 0 ? NewUBFError() : UBFError(); }

std::pair<std::string, UBFError> TypedUBF::BSprint() {
  detail::OutputArea out(kPrintRoom, "w");
  if (!out.allocated()) return {std::string(), detail::ErrNoMemory()};
  if (!out.stream()) return {std::string(), detail::ErrNoStream()};
  if (Bfprint(Buf.C_ptr, out.stream()) != 0) {
    return {std::string(), out.Refused() ? detail::ErrNoSpace() : NewUBFError()};
  }
  // A printout that did not fit is refused, not cut short.
  size_t n = 0;
  if (!out.Finish(&n)) return {std::string(), detail::ErrNoSpace()};
  return {std::string(out.data(), strnlen(out.data(), n)), UBFError()};
}

UBFError TypedUBF::BExtRead(const std::string& s) {
  // The stream ends at the first zero byte of s: text after it is ignored.
  size_t len = strnlen(s.c_str(), s.size());
  auto copy = detail::NewArea(len + 1, false);
  if (!copy) return detail::ErrNoMemory();
  std::memcpy(copy.get(), s.data(), len);
  copy[len] = '\0';
  detail::MemStream in = detail::OpenMemStream(copy.get(), len, "r");
  if (!in) return detail::ErrNoStream();
  return Bextread(Buf.C_ptr, in.get()) != 0 ? NewUBFError() : UBFError();
}

}  // namespace atmi
