/*
 * Resolves a possibly abbreviated flag to its full name: text from the first "=" on is cut unless
 * it stands at the front, an exact hit wins at once, and otherwise exactly one entry must begin
 * with the text.
 */
#include <string>

#include "options/parser.hpp"

namespace options {

std::string match(const std::string& x, const std::vector<std::string>& allflags) {
  std::string flag = x;
  size_t eq = flag.find('=');
  if (eq != std::string::npos && eq > 0) flag.resize(eq);
  const std::string* only = nullptr;
  int prefixed = 0;
  for (const std::string& f : allflags) {
    if (f == flag) return flag;
    if (f.starts_with(flag)) {
      ++prefixed;
      only = &f;
    }
  }
  return prefixed == 1 ? *only : std::string();
}

}  // namespace options
