/*
 * Moves a cursor over one payload and turns its bytes into little-endian integers, length-encoded
 * values and string views. Integers go through Fixed, which checks the remaining length before the
 * cursor moves. A failure is sticky: later reads give zero or an empty view. The views point into
 * the payload and must not outlive it.
 */
#include "packet_reader.hpp"

namespace db {

uint64_t PacketReader::Fixed(size_t n) {
  if (!ok_ || remaining() < n) {
    ok_ = false;
    return 0;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    // Made unsigned first, so that a byte of 0x80 or more is not sign-extended over the higher
    // ones. Bytes 34 12 give 0x1234.
    v |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
  }
  pos_ += n;
  return v;
}

uint64_t PacketReader::LenencInt(bool* is_null) {
  if (is_null) *is_null = false;
  uint8_t first = U8();
  if (!ok_) return 0;
  switch (first) {
    case 0xFB:
      if (is_null) *is_null = true;
      return 0;
    case 0xFC: return Fixed(2);
    case 0xFD: return Fixed(3);
    case 0xFE: return Fixed(8);
    case 0xFF:
      // Not a length in any answer that carries one.
      ok_ = false;
      return 0;
    // Up to 0xFA the byte is the value itself; FC 2C 01 reads as 300.
    default: return first;
  }
}

std::string_view PacketReader::Bytes(size_t n) {
  if (!ok_ || remaining() < n) {
    ok_ = false;
    return {};
  }
  std::string_view out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::string_view PacketReader::LenencString(bool* is_null) {
  bool null = false;
  uint64_t n = LenencInt(&null);
  if (is_null) *is_null = null;
  if (!ok_ || null) return {};
  // Compared in 64 bits, before the cast could shorten a huge length where size_t is narrower.
  if (n > remaining()) {
    ok_ = false;
    return {};
  }
  return Bytes(static_cast<size_t>(n));
}

std::string_view PacketReader::NulString() {
  if (!ok_) return {};
  size_t end = data_.find('\0', pos_);
  if (end == std::string_view::npos) {
    ok_ = false;
    return {};
  }
  std::string_view out = data_.substr(pos_, end - pos_);
  pos_ = end + 1;
  return out;
}

std::string_view PacketReader::NulStringOrRest() {
  if (!ok_) return {};
  size_t end = data_.find('\0', pos_);
  if (end == std::string_view::npos) return Rest();
  std::string_view out = data_.substr(pos_, end - pos_);
  pos_ = end + 1;
  return out;
}

std::string_view PacketReader::Rest() {
  if (!ok_) return {};
  std::string_view out = data_.substr(pos_);
  pos_ = data_.size();
  return out;
}

}  // namespace db
