/*
 * Pads tab-ended cells with spaces so that columns line up across neighbouring lines. The text is
 * cut into lines of views, a width is worked out for each cell, and the output is then built from
 * both. The views point into the caller's text, which must stay unchanged during the call.
 */
#include "options/column_formatter.hpp"

#include <algorithm>
#include <vector>

namespace options {
namespace {

constexpr size_t kPadding = 2;

struct Line {
  std::vector<std::string_view> cells;  // each ended by a tab
  std::string_view last;                // after the last tab, written as it is
  bool ended = false;                   // a newline follows
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as
// 1.
size_t CharCount(std::string_view s) {
  return std::count_if(s.begin(), s.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  Line line;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\t') {
      line.cells.push_back(text.substr(start, i - start));
      start = i + 1;
    } else if (text[i] == '\n') {
      line.last = text.substr(start, i - start);
      line.ended = true;
      lines.push_back(std::move(line));
      line = Line();
      start = i + 1;
    }
  }
  // Keeps a final line without a newline, even "a" and a tab with nothing after it; text ending in
  // a newline gets no extra empty line.
  if (start < text.size() || !line.cells.empty()) {
    line.last = text.substr(start);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

std::string AlignColumns(std::string_view text) {
  std::vector<Line> lines = SplitLines(text);
  // widths[l][k]: the padded width of column k on line l.
  std::vector<std::vector<size_t>> widths(lines.size());
  for (size_t l = 0; l < lines.size(); ++l) widths[l].resize(lines[l].cells.size());
  size_t columns = 0;
  for (const Line& line : lines) columns = std::max(columns, line.cells.size());
  for (size_t k = 0; k < columns; ++k) {
    size_t l = 0;
    while (l < lines.size()) {
      if (lines[l].cells.size() <= k) {
        ++l;
        continue;
      }
      size_t end = l;
      size_t width = 0;
      // Cells "ab" and "abcd" in one block give a width of 4 + 2 = 6. A line without column k ends
      // the block.
      for (; end < lines.size() && lines[end].cells.size() > k; ++end) {
        width = std::max(width, CharCount(lines[end].cells[k]) + kPadding);
      }
      for (; l < end; ++l) widths[l][k] = width;
    }
  }
  std::string out;
  for (size_t l = 0; l < lines.size(); ++l) {
    const Line& line = lines[l];
    for (size_t k = 0; k < line.cells.size(); ++k) {
      out += line.cells[k];
      // Cannot wrap below zero, since the width is at least this cell's count plus kPadding.
      out.append(widths[l][k] - CharCount(line.cells[k]), ' ');
    }
    out += line.last;
    if (line.ended) out += '\n';
  }
  return out;
}

}  // namespace options
