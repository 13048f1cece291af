/*
 * Checks formatParagraphs, which ends each piece between newlines with a newline of its own and
 * writes .PP for an empty piece, first on a table of texts and then on the default description.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "options/manpage.hpp"

namespace {

TEST(FormatParagraphs, EmptyLinesBecomeParagraphBreaks) {
  // A newline at the end leaves an empty last piece and so adds a .PP, and the empty text is
  // itself one empty piece.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"one line", "one line\n"},
      {"first\nsecond", "first\nsecond\n"},
      {"first\n\nsecond", "first\n.PP\nsecond\n"},
      {"first\n\n\nsecond", "first\n.PP\n.PP\nsecond\n"},
      {"ends in a newline\n", "ends in a newline\n.PP\n"},
      {"\nstarts with one", ".PP\nstarts with one\n"},
      {"", ".PP\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(options::formatParagraphs(in), want) << in;
}

TEST(FormatParagraphs, DefaultDescriptionIsTwoParagraphs) {
  EXPECT_EQ(options::formatParagraphs(options::DefaultDescription()),
            "To add a description to your program, define flagwise.Description.\n"
            ".PP\n"
            "If you want paragraphs, just use two newlines in a row, like latex.\n");
}

}  // namespace
