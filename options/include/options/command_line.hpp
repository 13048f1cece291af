// The argument vector that Parse and the writers read.
//
// By default it is the process's own, as the operating system recorded it at start
// (/proc/self/cmdline), so a program need not hand anything over. A program, or a
// test, may set it instead; the setting holds until set again.
#pragma once

#include <string>
#include <vector>

namespace options {

// Replaces the argument vector (program name first).
void SetCommandLine(std::vector<std::string> args);
void SetCommandLine(int argc, const char* const* argv);

// The argument vector in use; empty only when the process's own cannot be read.
const std::vector<std::string>& CommandLine();

// The program name with everything up to its last "/" removed.
std::string ProgramFileName();

}  // namespace options
