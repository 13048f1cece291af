// Text that came from elsewhere (a caller, a server, a command line), on its
// way into a line of output.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace posix {

// `text` with each control character (below 0x20, and 0x7f) written as the
// print format writes it, a backslash and two hex digits, so that the text
// cannot end a line or steer a terminal; every other byte as it is.
inline std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto is_control = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  };
  // Most text has nothing to escape: copied whole, not byte by byte.
  if (std::none_of(text.begin(), text.end(), is_control)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_control(ch)) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace posix
