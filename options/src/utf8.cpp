/*
 * Splits text into UTF-8 characters. CharLength takes the expected length from the lead byte and
 * then checks the bytes after it; Characters steps through the text by these lengths, which are at
 * least 1, so it always reaches the end.
 */
#include "utf8.hpp"

namespace options::detail {
namespace {

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

size_t CharLength(std::string_view s, size_t at) {
  // Plain char may be signed, and bytes from 0x80 up would then miss the ranges below.
  const auto byte = [&s, at](size_t k) { return static_cast<unsigned char>(s[at + k]); };
  const unsigned char lead = byte(0);
  size_t length;
  // The bounds of the second byte rule out overlong forms, surrogates and code
  // points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (InRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (InRange(lead, 0xE0, 0xEF)) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (InRange(lead, 0xF0, 0xF4)) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // The size test comes first, so byte(1) is read only when the whole sequence fits.
  if (s.size() - at < length || !InRange(byte(1), lo, hi)) return 1;
  for (size_t k = 2; k < length; ++k) {
    if (!InRange(byte(k), 0x80, 0xBF)) return 1;
  }
  return length;
}

std::vector<std::string_view> Characters(std::string_view s) {
  std::vector<std::string_view> chars;
  for (size_t at = 0; at < s.size();) {
    const size_t n = CharLength(s, at);
    // The views point into the caller's text, which must outlive them.
    chars.push_back(s.substr(at, n));
    at += n;
  }
  return chars;
}

}  // namespace options::detail
