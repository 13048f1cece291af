// Aligns tab-separated cells into columns.
#pragma once

#include <string>
#include <string_view>

namespace options {

// A tab ends a cell, a newline ends a line; the text after a line's last tab is
// written unchanged. Consecutive lines that each have a cell in column k form a
// block, and every cell of column k in a block is padded with spaces to the widest
// cell of that block plus 2. Widths count characters (UTF-8 code points).
std::string AlignColumns(std::string_view text);

}  // namespace options
