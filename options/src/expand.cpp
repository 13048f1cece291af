#include <string>

#include "options/settings.hpp"
#include "utf8.hpp"

namespace options {
namespace {

std::string ReplaceAll(const std::string& text, const std::string& key, const std::string& value) {
  std::string out;
  if (key.empty()) {
    // The empty key stands between every two characters, never at either end;
    // whole UTF-8 sequences are kept together.
    for (std::string_view c : detail::Characters(text)) {
      if (!out.empty()) out += value;
      out += c;
    }
    return out;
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
