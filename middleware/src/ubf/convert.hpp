// Conversions between the seven field types, and the text forms of numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvt::ubf {

// A value of one field type in stored form (see buffer.hpp: long as int64),
// except that a string's bytes exclude its terminating zero.
struct Value {
  int type;
  const char* data;
  size_t len;
};

// The Value of a stored occurrence.
Value StoredValue(int type, const char* data, size_t len);

// Converts v to type `to` in stored form (a string with its zero byte; a text
// cut at its first zero byte). 0, or the Berror number of the refusal.
int Convert(const Value& v, int to, std::string* out);

// Text forms used wherever a number becomes text: decimal integers, and
// floats and doubles in the shortest form that reads back to the same bits
// (NaNs other than the default quiet one as "nan(0xPAYLOAD)").
std::string FormatDouble(double d);
std::string FormatFloat(float f);
// Whole-text parsers for those forms; false when anything is left over.
bool ParseInt64(std::string_view s, int64_t* out);
bool ParseDouble(std::string_view s, double* out);
bool ParseFloat(std::string_view s, float* out);

// The value as a 64-bit integer, double or text, as conversions define them.
int ToInt64(const Value& v, int64_t* out);
int ToDouble(const Value& v, double* out);
void ToText(const Value& v, std::string* out);

}  // namespace kvt::ubf
