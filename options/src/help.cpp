/*
 * Builds the usage and help texts. UsageText and HelpText call the function held in the matching
 * setting, or the default if that function is empty. DefaultUsage goes through HelpText, so
 * replacing only the help also changes the usage. The table is first written with tabs between its
 * cells, which AlignColumns turns into padding.
 */
#include "options/help.hpp"

#include "options/column_formatter.hpp"
#include "options/command_line.hpp"
#include "options/registry.hpp"
#include "options/settings.hpp"
#include "utf8.hpp"

namespace options {
namespace {

std::string ShortCell(const opt& o) {
  // The indent stays even without short names, and the cell is still followed by its tab.
  std::string cell = "  ";
  if (o.shortnames.empty()) return cell;
  const std::vector<std::string_view> chars = detail::Characters(o.shortnames);
  for (size_t i = 0; i < chars.size(); ++i) {
    if (i > 0) cell += ", ";
    cell += '-';
    cell += chars[i];
  }
  if (o.allowsArg) cell += " " + *o.allowsArg;
  return cell;
}

std::string LongCell(const opt& o) {
  std::string cell;
  if (o.names.empty()) return cell;
  for (size_t i = 0; i < o.names.size(); ++i) {
    if (i > 0) cell += ", ";
    cell += o.names[i];
  }
  if (o.allowsArg) cell += "=" + *o.allowsArg;
  return cell;
}

}  // namespace

std::string DefaultUsage() {
  std::string text = "Usage of " + ProgramFileName() + ":\n";
  if (!Summary->empty()) text += "\t" + *Summary + "\n";
  return text + HelpText();
}

std::string UsageText() { return *Usage ? Usage() : DefaultUsage(); }

std::string HelpText() { return *Help ? Help() : DefaultHelp(); }

std::string DefaultHelp() {
  const auto& all = opts();
  std::string table;
  // The heading appears only when at least two options are registered.
  if (all.size() > 1) table += "Options:\n";
  for (const opt& o : all) {
    table += ShortCell(o) + "\t" + LongCell(o) + "\t" + Expand(o.help) + "\n";
  }
  return AlignColumns(table);
}

}  // namespace options
