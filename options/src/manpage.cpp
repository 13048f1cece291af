#include "options/manpage.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "options/command_line.hpp"
#include "options/registry.hpp"
#include "options/settings.hpp"
#include "terminate.hpp"
#include "utf8.hpp"

namespace options {
namespace {

// The option's names in man markup (every hyphen escaped), joined by `sep`, then
// its label after a space when it takes an argument.
std::string Forms(const opt& o, char sep) {
  std::string forms;
  for (std::string_view c : detail::Characters(o.shortnames)) {
    if (!forms.empty()) forms += sep;
    forms += "\\-";
    forms += c;
  }
  for (const std::string& n : o.names) {
    if (!forms.empty()) forms += sep;
    forms += "\\-\\-" + n.substr(2);
  }
  if (o.allowsArg) forms += " " + *o.allowsArg;
  return forms;
}

// The page's date as "March 5, 2024", whatever the C locale says: the day of
// SOURCE_DATE_EPOCH in UTC when the environment sets it to a count of seconds, so
// that every build of the same sources writes the same page; else today in the
// local time zone.
std::string Today() {
  static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
  std::tm day{};
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  char* end = nullptr;
  errno = 0;
  const long long seconds =
      epoch && *epoch >= '0' && *epoch <= '9' ? std::strtoll(epoch, &end, 10) : -1;
  const std::time_t at = static_cast<std::time_t>(seconds);
  if (seconds < 0 || *end != '\0' || errno != 0 || !gmtime_r(&at, &day)) {
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &day);
  }
  return std::string(kMonths[day.tm_mon]) + " " + std::to_string(day.tm_mday) + ", " +
         std::to_string(day.tm_year + 1900);
}

}  // namespace

std::string DefaultSynopsis() {
  std::string synopsis;
  for (const opt& o : opts()) synopsis += " [" + Forms(o, '|') + "]";
  return synopsis;
}

std::string DefaultDescription() {
  return "To add a description to your program, define flagwise.Description.\n\n"
         "If you want paragraphs, just use two newlines in a row, like latex.";
}

std::string formatParagraphs(const std::string& x) {
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t end = x.find('\n', from);
    std::string piece = x.substr(from, end == std::string::npos ? std::string::npos : end - from);
    out += piece.empty() ? ".PP\n" : piece + "\n";
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return out;
}

void makeManpage() {
  const std::string prog = ProgramFileName();
  const std::string version = Suite->empty() ? *Version : *Suite + " " + *Version;
  std::string page =
      ".TH \"" + prog + "\" 1 \"" + Today() + "\" \"" + version + "\" \"" + *Suite + "\"\n";
  page += ".SH NAME\n";
  page += Summary->empty() ? prog + "\n" : prog + " \\- " + *Summary + "\n";
  page += ".SH SYNOPSIS\n";
  page += prog + " " + (*Synopsis ? Synopsis() : DefaultSynopsis()) + "\n";
  page += ".SH DESCRIPTION\n";
  page += formatParagraphs(*Description ? Description() : DefaultDescription()) + "\n";
  page += ".SH OPTIONS\n";
  for (const opt& o : opts()) page += ".TP\n" + Forms(o, ',') + "\n" + Expand(o.help) + "\n";
  if (!Author->empty()) page += ".SH AUTHOR\n" + *Author + "\n";
  detail::Write(page);
}

}  // namespace options
