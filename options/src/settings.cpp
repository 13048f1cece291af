#include "options/settings.hpp"

#include "options/help.hpp"
#include "options/manpage.hpp"

namespace options::detail {

// Each setting is built on first use and never destroyed, so it can be assigned
// during static initialisation and read while the process ends. The text
// callbacks start as their defaults, so a program that calls one it did not
// replace gets the default text.
template <typename T>
static T& Cell(T initial) {
  return *new T(std::move(initial));
}

TextFunc& UsageCell() {
  static TextFunc& cell = Cell<TextFunc>(&DefaultUsage);
  return cell;
}
TextFunc& HelpCell() {
  static TextFunc& cell = Cell<TextFunc>(&DefaultHelp);
  return cell;
}
TextFunc& SynopsisCell() {
  static TextFunc& cell = Cell<TextFunc>(&DefaultSynopsis);
  return cell;
}
TextFunc& DescriptionCell() {
  static TextFunc& cell = Cell<TextFunc>(&DefaultDescription);
  return cell;
}
std::string& SummaryCell() {
  static std::string& cell = Cell<std::string>({});
  return cell;
}
std::string& VersionCell() {
  static std::string& cell = Cell<std::string>({});
  return cell;
}
std::string& SuiteCell() {
  static std::string& cell = Cell<std::string>({});
  return cell;
}
std::string& AuthorCell() {
  static std::string& cell = Cell<std::string>({});
  return cell;
}
std::map<std::string, std::string>& VarsCell() {
  static auto& cell = Cell<std::map<std::string, std::string>>({});
  return cell;
}
std::vector<std::string>& ArgsCell() {
  static auto& cell = Cell<std::vector<std::string>>({});
  return cell;
}

}  // namespace options::detail
