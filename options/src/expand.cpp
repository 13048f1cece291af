#include <string>

#include "options/settings.hpp"

namespace options {
namespace {

// Length of the UTF-8 sequence starting at s[i], at least 1 and within s.
size_t CharLength(const std::string& s, size_t i) {
  size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

std::string ReplaceAll(const std::string& text, const std::string& key, const std::string& value) {
  std::string out;
  if (key.empty()) {
    // The empty key occurs before every character and at the end; whole UTF-8
    // sequences are kept together.
    for (size_t i = 0; i < text.size();) {
      size_t n = CharLength(text, i);
      out += value;
      out.append(text, i, n);
      i += n;
    }
    return out + value;
  }
  size_t from = 0;
  for (size_t at; (at = text.find(key, from)) != std::string::npos; from = at + key.size()) {
    out.append(text, from, at - from);
    out += value;
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace

std::string Expand(const std::string& x) {
  std::string text = x;
  for (const auto& [key, value] : Vars.get()) text = ReplaceAll(text, key, value);
  return text;
}

}  // namespace options
