// heatrecsv_manual: writes the manual page installed as heatrecsv(1) to standard
// output. heatrecsv's own "-- --create-manpage" shows its options alone; this
// page adds a summary, the middleware's arguments before "--", a description,
// the version and the name of -c's argument (manual.cpp). The installer appends
// the sections that name installed files.
#include <string>

#include "connstring_option.hpp"
#include "options/options.hpp"

namespace {

// heatrecsv's option, its argument named in the synopsis and under OPTIONS.
[[maybe_unused]] const std::string& g_connstring = options::StringWithLabel(
    {kConnstringShort, kConnstringLong}, "", "CONNSTRING", kConnstringHelp);

}  // namespace

int main() {
  // The page is heatrecsv's: its name, and its options as its own parse has
  // them, the built-in --help included. Parse writes the page and ends the
  // process with status 0.
  options::SetCommandLine({"heatrecsv", "--create-manpage"});
  options::Parse();
  return 1;
}
