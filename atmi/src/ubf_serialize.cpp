#include <algorithm>
#include <cstring>

#include "mem_stream.hpp"
#include "ubf_fixed_errors.hpp"

namespace atmi {
namespace {

constexpr size_t kImageArea = 65536;

}  // namespace

std::pair<std::vector<uint8_t>, UBFError> TypedUBF::BWrite() {
  auto area = detail::NewArea(kImageArea, true);
  if (!area) return {std::vector<uint8_t>(), detail::ErrNoMemory()};
  detail::MemStream out = detail::OpenMemStream(area.get(), kImageArea, "wb");
  if (!out) return {std::vector<uint8_t>(), detail::ErrNoStream()};
  if (Bwrite(Buf.C_ptr, out.get()) != 0) return {std::vector<uint8_t>(), NewUBFError()};
  // An image that did not fit shows only when stdio hands the rest to the
  // stream; a cut image would be refused by BRead later, so refuse it now.
  if (std::fflush(out.get()) != 0) return {std::vector<uint8_t>(), detail::ErrNoSpace()};
  long pos = std::ftell(out.get());
  size_t n = pos < 0 ? 0 : std::min(static_cast<size_t>(pos), kImageArea);
  auto* bytes = reinterpret_cast<const uint8_t*>(area.get());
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
