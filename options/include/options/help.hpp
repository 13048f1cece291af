// The usage text and its option table, the defaults of Usage and Help.
#pragma once

#include <string>

namespace options {

// "Usage of <program>:", the Summary (if any) on a tab-indented line, then Help.
std::string DefaultUsage();

// The aligned option table: "Options:" when there are several options, then one
// line per option with its short forms, long forms and expanded help text.
std::string DefaultHelp();

// What Usage and Help give, or their defaults while they are empty.
std::string UsageText();
std::string HelpText();

}  // namespace options
