// Small utilities over lists of texts.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace options {

void append(std::vector<std::string>& slice, std::string val);

// All texts of the given lists, in order.
std::vector<std::string> cats(const std::vector<std::vector<std::string>>& slices);

template <typename... Lists>
std::vector<std::string> cat(const Lists&... lists) {
  std::vector<std::string> out;
  (out.insert(out.end(), lists.begin(), lists.end()), ...);
  return out;
}

// Whether `f` holds for a text of `slice`; stops at the first that it holds for.
bool any(const std::function<bool(const std::string&)>& f, const std::vector<std::string>& slice);

}  // namespace options
