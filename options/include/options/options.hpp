// The command-line option library: everything a program needs in one include.
//
// A program registers its options during static initialisation, for example
//
//   static const std::string& connstring =
//       options::String({"-c", "--connstring"}, "", "MySQL Connection string");
//
// then calls options::Parse() once, after which it reads the registered cells.
// Options are taken only from the arguments after the first "--".
#pragma once

#include "options/command_line.hpp"
#include "options/help.hpp"
#include "options/lists.hpp"
#include "options/manpage.hpp"
#include "options/parser.hpp"
#include "options/registry.hpp"
#include "options/settings.hpp"
