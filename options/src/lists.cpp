/*
 * Small helpers over string vectors: append grows its argument in place, cats joins into a new
 * vector, and any stops at the first element that satisfies the predicate, giving false for an
 * empty list.
 */
#include "options/lists.hpp"

namespace options {

void append(std::vector<std::string>& slice, std::string val) { slice.push_back(std::move(val)); }

std::vector<std::string> cats(const std::vector<std::vector<std::string>>& slices) {
  std::vector<std::string> out;
  for (const auto& s : slices) out.insert(out.end(), s.begin(), s.end());
  return out;
}

bool any(const std::function<bool(const std::string&)>& f, const std::vector<std::string>& slice) {
  for (const auto& s : slice) {
    if (f(s)) return true;
  }
  return false;
}

}  // namespace options
