// Bounds-checked reading of one packet payload from the server. Every read past
// the end yields zero or an empty view and marks the reader failed, so a parser
// reads a whole structure and checks ok() once: a short packet can never be read
// out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace db {

class PacketReader {
 public:
  explicit PacketReader(std::string_view payload) : data_(payload) {}

  bool ok() const { return ok_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  uint8_t U8() { return static_cast<uint8_t>(Fixed(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Fixed(2)); }
  uint32_t U24() { return static_cast<uint32_t>(Fixed(3)); }
  uint32_t U32() { return static_cast<uint32_t>(Fixed(4)); }
  uint64_t U64() { return Fixed(8); }

  // Length-encoded integer; `is_null` (when given) is set for the 0xFB marker.
  uint64_t LenencInt(bool* is_null = nullptr);
  std::string_view Bytes(size_t n);
  // Length-encoded string; `is_null` as for LenencInt.
  std::string_view LenencString(bool* is_null = nullptr);
  // Text up to a zero byte, which must be there and is consumed.
  std::string_view NulString();
  // Text up to a zero byte (consumed) or to the end when there is none.
  std::string_view NulStringOrRest();
  std::string_view Rest();
  void Skip(size_t n) { Bytes(n); }

 private:
  uint64_t Fixed(size_t n);

  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace db
