/*
 * Picks the kind that holds an input without loss, and leaves the value default-constructed for a
 * null pointer.
 */
#include "db/value.hpp"

namespace db {

Value::Value(unsigned long long v) {
  // The largest int64 is 2^63 - 1, so 9223372036854775808 and above become decimal text.
  if (v < (1ULL << 63)) {
    kind_ = Kind::kInt64;
    int_ = static_cast<int64_t>(v);
  } else {
    kind_ = Kind::kText;
    bytes_ = std::to_string(v);
  }
}

Value::Value(const char* v) {
  if (v) {
    kind_ = Kind::kText;
    bytes_ = v;
  }
}

// floor rounds towards the past, also before 1970: -1 ns becomes -1 us, not 0.
Value::Value(std::chrono::system_clock::time_point v)
    : Value(std::chrono::floor<std::chrono::microseconds>(v)) {}

Value::Value(const Value* v) {
  if (v) *this = *v;
}

Value Value::Bytes(const void* data, size_t size) {
  Value out;
  if (data) {
    out.kind_ = Kind::kBytes;
    out.bytes_.assign(static_cast<const char*>(data), size);
  }
  return out;
}

}  // namespace db
