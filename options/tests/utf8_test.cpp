/*
 * Splits strings with Characters and compares the pieces, byte for byte, with a table of expected
 * ones. A well-formed UTF-8 sequence stays one piece, while each byte of a malformed one stands
 * alone: E2 announces three bytes, so E2 82 at the end gives two pieces.
 */
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using Chars = std::vector<std::string_view>;

TEST(Characters, WellFormedSequencesStayWholeAndStrayBytesStandAlone) {
  const struct {
    const char* what;
    std::string in;
    Chars want;
  } cases[] = {
      {"ascii", "ab", {"a", "b"}},
      {"two to four bytes",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}},
      {"truncated at the end", "a\xE2\x82", {"a", "\xE2", "\x82"}},
      {"continuation without lead", "\xA9x", {"\xA9", "x"}},
      {"overlong", "\xC0\xAF\xE0\x80\xAF", {"\xC0", "\xAF", "\xE0", "\x80", "\xAF"}},
      {"surrogate", "\xED\xA0\x80", {"\xED", "\xA0", "\x80"}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {"\xF4", "\x90", "\x80", "\x80"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(options::detail::Characters(c.in), c.want) << c.what;
}

}  // namespace
