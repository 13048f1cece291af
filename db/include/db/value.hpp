// Argument values of prepared statements.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace db {

// Date-times are kept to the microsecond, the precision the server receives.
using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

// The zero date-time, 0001-01-01 00:00:00 UTC, stands for an unset time and is
// sent as "0000-00-00".
inline constexpr DateTime kZeroTime{
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}};

// One argument: null, a 64-bit integer, a 64-bit float, a boolean, a byte array,
// a text or a date-time. Other kinds convert on construction: smaller integers and
// unsigned values below 2^63 to integers, unsigned values from 2^63 up to their
// decimal text, floats to doubles, a pointer to a Value to that value (null to
// null). Pointers to anything else do not compile.
class Value {
 public:
  enum class Kind { kNull, kInt64, kDouble, kBool, kBytes, kText, kDateTime };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : kind_(Kind::kBool), bool_(v) {}
  Value(int v) : Value(static_cast<long long>(v)) {}
  Value(long v) : Value(static_cast<long long>(v)) {}
  Value(long long v) : kind_(Kind::kInt64), int_(v) {}
  Value(unsigned v) : Value(static_cast<long long>(v)) {}
  Value(unsigned long v) : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long long v);
  Value(double v) : kind_(Kind::kDouble), double_(v) {}
  Value(std::string v) : kind_(Kind::kText), bytes_(std::move(v)) {}
  Value(std::string_view v) : kind_(Kind::kText), bytes_(v) {}
  Value(const char* v);  // null pointer: null
  Value(DateTime v) : kind_(Kind::kDateTime), micros_(v.time_since_epoch().count()) {}
  // Digits below the microsecond are dropped, not rounded.
  Value(std::chrono::system_clock::time_point v);
  Value(const Value* v);  // null pointer: null
  template <class T>
  Value(const T*) = delete;

  // A byte array; a null data pointer gives null.
  static Value Bytes(const void* data, size_t size);
  static Value Bytes(std::string_view bytes) { return Bytes(bytes.data(), bytes.size()); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  int64_t int64() const { return int_; }
  double float64() const { return double_; }
  bool boolean() const { return bool_; }
  // The bytes of a text or byte array.
  const std::string& bytes() const { return bytes_; }
  DateTime date_time() const { return DateTime{std::chrono::microseconds{micros_}}; }

 private:
  Kind kind_ = Kind::kNull;
  union {
    int64_t int_ = 0;
    double double_;
    bool bool_;
    int64_t micros_;
  };
  std::string bytes_;
};

}  // namespace db
