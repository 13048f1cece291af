// The manual page in troff man markup, and the defaults of Synopsis and Description.
#pragma once

#include <string>

namespace options {

// Every option's forms, each as " [...]", run together on one line.
std::string DefaultSynopsis();

// A placeholder description telling the program to set Description.
std::string DefaultDescription();

// `x` with each empty line, and a trailing line end, turned into a ".PP" line.
std::string formatParagraphs(const std::string& x);

// Writes the manual page to standard output, dated today in the local time zone,
// or the day of SOURCE_DATE_EPOCH in UTC when the environment sets it.
void makeManpage();

}  // namespace options
