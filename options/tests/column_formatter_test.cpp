/*
 * Checks AlignColumns against exact outputs. A cell is text ended by a tab, and adjacent lines
 * that have a cell in the same column share one width, the widest cell plus two spaces. Text after
 * a line's last tab is not padded.
 */
#include "options/column_formatter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct AlignCase {
  const char* what;
  std::string in;
  std::string want;
};

TEST(AlignColumns, PadsEachColumnBlockToItsWidestCellPlusTwo) {
  // In the case with fewer cells, the first column spans three lines and gets width 4 from "aa".
  // The middle line has no second cell, so "b" is padded to 3 and "yyyy" to 6, each on its own.
  const std::vector<AlignCase> cases = {
      {"option table",
       "Options:\n  -c \t--connstring=\tMySQL Connection string\n  -h\t--help\tShow usage "
       "message\n",
       "Options:\n"
       "  -c   --connstring=  MySQL Connection string\n"
       "  -h   --help         Show usage message\n"},
      {"no tabs", "plain\ntext\n", "plain\ntext\n"},
      {"empty", "", ""},
      {"empty cells still take the padding", "\t\tx\n", "    x\n"},
      {"a line without tabs ends the blocks", "a\tb\nbreak\nlonger\tc\n",
       "a  b\nbreak\nlonger  c\n"},
      {"a line with fewer cells ends the block of the missing column",
       "a\tb\tc\naa\td\nx\tyyyy\tz\n", "a   b  c\naa  d\nx   yyyy  z\n"},
      {"a third column only where a cell has a tab", "a\tb\tc\td\naa\tb\te\n",
       "a   b  c  d\naa  b  e\n"},
      {"the last cell takes no part", "a\tlong last cell\nbb\tx\n", "a   long last cell\nbb  x\n"},
      {"a final line without newline", "a\tb\ncc\td", "a   b\ncc  d"},
      {"a final line ending in a tab", "a\tb\ncc\t", "a   b\ncc  "},
      {"widths count characters", "\xC3\xA9\xC3\xA9\tx\nabc\ty\n",
       "\xC3\xA9\xC3\xA9   x\nabc  y\n"},
  };
  for (const AlignCase& c : cases) EXPECT_EQ(options::AlignColumns(c.in), c.want) << c.what;
}

}  // namespace
