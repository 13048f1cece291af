// What the option library prints for the server's registry: -c/--connstring
// registered with String and an empty default, then the built-in -h/--help.
// Shared by the tests of the library's test program and of heatrecsv itself.
#pragma once

#include <string>

namespace options_expected {

inline const std::string kServerTable =
    "Options:\n"
    "  -c   --connstring=  MySQL Connection string\n"
    "  -h   --help         Show usage message\n";

inline std::string ServerUsage(const std::string& prog) {
  return "Usage of " + prog + ":\n" + kServerTable;
}

// The manual page's DESCRIPTION with the default description.
inline const std::string kDefaultDescriptionSection =
    ".SH DESCRIPTION\n"
    "To add a description to your program, define flagwise.Description.\n"
    ".PP\n"
    "If you want paragraphs, just use two newlines in a row, like latex.\n"
    "\n";

// With all settings at their defaults, dated `date`.
inline std::string ServerManpage(const std::string& prog, const std::string& date) {
  return ".TH \"" + prog + "\" 1 \"" + date +
         "\" \"\" \"\"\n"
         ".SH NAME\n" +
         prog +
         "\n"
         ".SH SYNOPSIS\n" +
         prog + "  [\\-c|\\-\\-connstring ] [\\-h|\\-\\-help]\n" + kDefaultDescriptionSection +
         ".SH OPTIONS\n"
         ".TP\n"
         "\\-c,\\-\\-connstring \n"
         "MySQL Connection string\n"
         ".TP\n"
         "\\-h,\\-\\-help\n"
         "Show usage message\n";
}

}  // namespace options_expected
