// Building one packet payload to send. The buffer starts with room for the
// 4-byte packet header so the connection can send it without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace db {

class PacketBuilder {
 public:
  static constexpr size_t kHeaderSize = 4;

  PacketBuilder() { Reset(); }

  // Empties the payload, keeping the memory.
  void Reset() { buf_.assign(kHeaderSize, '\0'); }

  void U8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { Fixed(v, 2); }
  void U24(uint32_t v) { Fixed(v, 3); }
  void U32(uint32_t v) { Fixed(v, 4); }
  void U64(uint64_t v) { Fixed(v, 8); }
  void LenencInt(uint64_t v);
  void LenencString(std::string_view s) {
    LenencInt(s.size());
    Bytes(s);
  }
  void Bytes(std::string_view s) { buf_.append(s); }
  void NulString(std::string_view s) {
    buf_.append(s);
    buf_.push_back('\0');
  }
  void Zeros(size_t n) { buf_.append(n, '\0'); }

  size_t payload_size() const { return buf_.size() - kHeaderSize; }
  std::string_view payload() const { return std::string_view(buf_).substr(kHeaderSize); }
  // The whole buffer, header room included; the connection fills the header.
  std::string& buffer() { return buf_; }

 private:
  void Fixed(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }

  std::string buf_;
};

inline void PacketBuilder::LenencInt(uint64_t v) {
  if (v < 251) {
    U8(static_cast<uint8_t>(v));
  } else if (v <= 0xFFFF) {
    U8(0xFC);
    U16(static_cast<uint16_t>(v));
  } else if (v <= 0xFFFFFF) {
    U8(0xFD);
    U24(static_cast<uint32_t>(v));
  } else {
    U8(0xFE);
    U64(v);
  }
}

}  // namespace db
