#include <cstring>

#include "mem_stream.hpp"
#include "ubf_fixed_errors.hpp"

namespace atmi {
namespace {

constexpr size_t kPrintArea = 65536 * 10;

}  // namespace

UBFError TypedUBF::BPrint() { return Bprint(Buf.C_ptr) != 0 ? NewUBFError() : UBFError(); }

std::pair<std::string, UBFError> TypedUBF::BSprint() {
  auto area = detail::NewArea(kPrintArea, true);
  if (!area) return {std::string(), detail::ErrNoMemory()};
  detail::MemStream out = detail::OpenMemStream(area.get(), kPrintArea, "w");
  if (!out) return {std::string(), detail::ErrNoStream()};
  if (Bfprint(Buf.C_ptr, out.get()) != 0) return {std::string(), NewUBFError()};
  // Whatever stdio still buffers must reach the area before it is read; a
  // printout that did not fit with its ending zero is refused, not cut short.
  if (std::fflush(out.get()) != 0 || std::ftell(out.get()) >= static_cast<long>(kPrintArea))
    return {std::string(), detail::ErrNoSpace()};
  return {std::string(area.get(), strnlen(area.get(), kPrintArea)), UBFError()};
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
