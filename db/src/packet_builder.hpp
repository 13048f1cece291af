// Building one payload to send and framing it as packets. The buffer starts with
// room for the first packet's header, so a payload below the split size is sent
// without copying.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace db {

class PacketBuilder {
 public:
  static constexpr size_t kHeaderSize = 4;
  // Payloads of this size or more go in parts.
  static constexpr size_t kMaxPayload = 0xFFFFFF;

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
  // Room for `n` more payload bytes, for the caller to fill (a file read
  // straight into the packet); Truncate gives back what it did not fill.
  char* Extend(size_t n) {
    const size_t at = buf_.size();
    buf_.resize(at + n);
    return buf_.data() + at;
  }
  void Truncate(size_t payload_size) { buf_.resize(kHeaderSize + payload_size); }

  // Until Seal.
  size_t payload_size() const { return buf_.size() - kHeaderSize; }
  std::string_view payload() const { return std::string_view(buf_).substr(kHeaderSize); }
  // The whole buffer, header room included, for setting bytes already added
  // (the execute's NULL bitmap and types); Seal fills the headers.
  std::string& buffer() { return buf_; }

  // Frames the payload as the packets that carry it, numbered from `sequence`
  // on; `sequence` is left at the number after the last. A payload of
  // kMaxPayload bytes or more goes in parts of kMaxPayload bytes, then a shorter
  // part, which is empty when the payload is an exact multiple. Returns the
  // number of packets; Packet(i) is the bytes of each, header included. A payload
  // is sealed once; building starts again with Reset.
  size_t Seal(uint8_t& sequence);
  std::string_view Packet(size_t i) const {
    const size_t at = i * (kHeaderSize + kMaxPayload);
    return std::string_view(buf_).substr(at, std::min(kHeaderSize + kMaxPayload, buf_.size() - at));
  }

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

inline size_t PacketBuilder::Seal(uint8_t& sequence) {
  const size_t size = payload_size();
  const size_t packets = size / kMaxPayload + 1;
  if (packets > 1) {
    // Each part moves right by the headers in front of it; the last part first,
    // so that no part is overwritten before it has moved.
    buf_.resize(buf_.size() + (packets - 1) * kHeaderSize);
    for (size_t i = packets - 1; i > 0; --i) {
      const size_t from = kHeaderSize + i * kMaxPayload;
      std::memmove(buf_.data() + i * (kHeaderSize + kMaxPayload) + kHeaderSize, buf_.data() + from,
                   std::min(kMaxPayload, size - i * kMaxPayload));
    }
  }
  for (size_t i = 0; i < packets; ++i) {
    const size_t n = std::min(kMaxPayload, size - i * kMaxPayload);
    char* h = buf_.data() + i * (kHeaderSize + kMaxPayload);
    h[0] = static_cast<char>(n & 0xFF);
    h[1] = static_cast<char>((n >> 8) & 0xFF);
    h[2] = static_cast<char>((n >> 16) & 0xFF);
    h[3] = static_cast<char>(sequence++);
  }
  return packets;
}

}  // namespace db
