// Parsing the command line against the registry.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "options/registry.hpp"

namespace options {

// Adds the built-in --help/-h option, answers --list-options (after the program name)
// and --create-manpage (anywhere), then handles the options after the first "--",
// calling each option's callback and collecting the other arguments in Args.
// Every error, and each of the informational options, ends the process with its
// output on standard output (status 1 for errors, 0 otherwise); returns false.
// `extraopts` supplies names that --list-options shows first; it may be null.
bool Parse(const std::function<std::vector<std::string>()>& extraopts = nullptr);

// The entry of `allflags` that `x` designates (cut at its first "=" past position 0):
// an exact entry, or the one entry that it abbreviates; empty when none or several.
std::string match(const std::string& x, const std::vector<std::string>& allflags);

// Without an error, nothing. Otherwise prints the usage text, a blank line and
// "`s` <error>", and ends the process with status 1.
void failnoting(const std::string& s, const Error& e);

}  // namespace options
