// The process-wide registry of command-line options.
//
// Registration is safe during static initialisation from any file, in any order:
// the registry lives in a function-local static that is built on first use and
// never destroyed, so options and their text cells stay valid until the process ends.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace options {

// The result of an option's callback: no value means success, a value is the
// error's text as the user sees it.
using Error = std::optional<std::string>;

// One registered option.
struct opt {
  // On the way into addOpt: every name, short ("-c") and long ("--connstring").
  // Once registered: the long names only, hyphens included, in the caller's order.
  std::vector<std::string> names;
  // One character per short name, in the order given; empty without short names.
  // A character is a whole UTF-8 sequence (a byte that begins none stands alone),
  // so a short name may take several bytes here.
  std::string shortnames;
  // Shown by the option table and the manual page, after Expand.
  std::string help;
  // The option must be given an argument.
  bool needsArg = false;
  // Null: the option takes no argument. Otherwise the argument's label shown in
  // help, synopsis and manual page; owned by the registry, never changed.
  std::shared_ptr<const std::string> allowsArg;
  // Called once per occurrence with the argument, or the empty text without one.
  std::function<Error(const std::string&)> process;
};

// The registered options in registration order. Read-only: addOpt is the one way in.
// A deque, so references to entries stay valid while later options are added.
const std::deque<opt>& opts();

// Registers `o`, moving its short names into `shortnames`. A malformed name is a
// defect of the program: the process prints the reason on standard output and
// ends with status 2. The names are not checked for duplicates.
void addOpt(opt o);

// Registers an option that requires an argument labelled `argname`.
void ReqArg(std::vector<std::string> names, std::string argname, std::string help,
            std::function<Error(const std::string&)> process);

// Registers an option whose argument is stored in a text cell holding `def` until
// the option occurs; the last occurrence wins. The cell belongs to the library and
// lives until the process ends; the program keeps the reference.
std::string& StringWithLabel(std::vector<std::string> names, std::string def, std::string label,
                             std::string help);

// StringWithLabel with the default doubling as the label.
std::string& String(std::vector<std::string> names, std::string def, std::string help);

// Calls `f` with each long name of each option, in registration order.
void VisitAllNames(const std::function<void(const std::string&)>& f);

}  // namespace options
