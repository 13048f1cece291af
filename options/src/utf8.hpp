// Characters of option names, clusters and help texts. Command lines and help
// texts are UTF-8; a byte that does not begin a well-formed sequence counts as a
// character of its own, so every text splits into characters and nothing is lost.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace options::detail {

// The length in bytes of the character that begins at s[at]: that of a well-formed
// UTF-8 sequence, otherwise 1. `at` is below s.size().
size_t CharLength(std::string_view s, size_t at);

// The characters of `s` in order; they run together to `s` again.
std::vector<std::string_view> Characters(std::string_view s);

}  // namespace options::detail
