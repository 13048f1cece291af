#include <cstring>

#include "typed_ubf_detail.hpp"

namespace atmi {
namespace {

constexpr size_t kImageRoom = 65536;

}  // namespace

std::pair<std::vector<uint8_t>, UBFError> TypedUBF::BWrite() {
  detail::OutputArea out(kImageRoom, "wb");
  if (!out.allocated()) return {std::vector<uint8_t>(), detail::ErrNoMemory()};
  if (!out.stream()) return {std::vector<uint8_t>(), detail::ErrNoStream()};
  if (Bwrite(Buf.C_ptr, out.stream()) != 0) {
    return {std::vector<uint8_t>(), out.Refused() ? detail::ErrNoSpace() : NewUBFError()};
  }
  // An image that did not fit shows only when stdio hands the rest to the
  // stream; a cut image would be refused by BRead later, so refuse it now.
  size_t n = 0;
  if (!out.Finish(&n)) return {std::vector<uint8_t>(), detail::ErrNoSpace()};
  auto* bytes = reinterpret_cast<const uint8_t*>(out.data());
  return {std::vector<uint8_t>(bytes, bytes + n), UBFError()};
}

UBFError TypedUBF::BRead(const std::vector<uint8_t>& dump) {
  auto area = detail::NewArea(dump.size(), false);
  if (!area) return detail::ErrNoMemory();
  if (!dump.empty()) std::memcpy(area.get(), dump.data(), dump.size());
  detail::MemStream in = detail::OpenMemStream(area.get(), dump.size(), "rb");
  if (!in) return detail::ErrNoStream();
  return Bread(Buf.C_ptr, in.get()) != 0 ? NewUBFError() : UBFError();
}

}  // namespace atmi
