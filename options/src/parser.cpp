/*
 * Parses the command line against the registered options. Parse registers the help option, answers
 * the two informational flags, and only then lets Walk run the option callbacks for what follows
 * the first "--". Long names are resolved through match, short clusters are split into characters,
 * and the remaining arguments are appended to Args. Errors end the process, either with the usage
 * text through failnoting or with a single line through Refuse.
 */
#include "options/parser.hpp"

#include "options/command_line.hpp"
#include "options/help.hpp"
#include "options/lists.hpp"
#include "options/manpage.hpp"
#include "options/settings.hpp"
#include "terminate.hpp"
#include "utf8.hpp"

namespace options {
namespace {

const std::string kListOptions = "--list-options";
const std::string kCreateManpage = "--create-manpage";

void RegisterHelp() {
  opt help;
  help.names = {"--help", "-h"};
  help.help = "Show usage message";
  help.process = [](const std::string&) -> Error {
    detail::Write(UsageText() + "\n");
    detail::Terminate(0);
  };
  addOpt(std::move(help));
}

std::vector<std::string> LongNames() {
  std::vector<std::string> registered;
  VisitAllNames([&registered](const std::string& n) { append(registered, n); });
  // The two built-in names take part in abbreviation matching, so with --connstring registered
  // "--c" is ambiguous because of --create-manpage.
  return cat(std::vector<std::string>{kListOptions, kCreateManpage}, registered);
}

// An argument that can serve as an option's value in the separate-argument form.
bool UsableValue(const std::vector<std::string>& args, size_t at) {
  // A lone "-" is turned down as well; a value that is empty or starts with a hyphen can only be
  // given to a long option after "=".
  return at < args.size() && !args[at].empty() && args[at][0] != '-';
}

// Whole characters are compared: "è" and "é" share their first byte.
bool Carries(const opt& o, std::string_view s) {
  for (std::string_view c : detail::Characters(o.shortnames)) {
    if (c == s) return true;
  }
  return false;
}

[[noreturn]] void Refuse(const std::string& line) {
  detail::Write(line + "\n");
  detail::Terminate(1);
}

// One pass over the arguments, running callbacks as options are met, so the effects of earlier
// ones stand when a later one fails. Cluster and Long raise skip_ for each value they take, and
// Run then passes over that many arguments.
class Walk {
 public:
  Walk(const std::vector<std::string>& args, const std::vector<std::string>& longnames)
      : args_(args), longnames_(longnames) {}

  void Run() {
    bool early_end = false;
    for (size_t i = 0; i < args_.size(); ++i) {
      const std::string& a = args_[i];
      if (skip_ > 0) {
        --skip_;
        continue;
      }
      // The separator falls through to the last branch, so Args receives "--" too, as it does for
      // later ones.
      if (a == "--") early_end = true;
      if (!early_end) continue;
      if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
        Cluster(a, i);
      } else if (a.size() > 2 && a.starts_with("--")) {
        Long(a, i);
      } else {
        append(Args.get(), a);
      }
    }
  }

 private:
  void Cluster(const std::string& a, size_t i) {
    const auto& all = opts();
    const std::vector<std::string_view> chars = detail::Characters(a);
    // Starts at 1 to pass over the leading hyphen.
    for (size_t c = 1; c < chars.size(); ++c) {
      const std::string s(chars[c]);
      const std::string prefix = "Error in flag -" + s + ":";
      bool carried = false;
      // By index: a callback may register further options.
      for (size_t k = 0; k < all.size(); ++k) {
        // The reference survives registrations made by the callback, since push_back on a deque
        // does not move its elements.
        const opt& o = all[k];
        // There is no break after a hit: every option that carries the character runs.
        if (!Carries(o, s)) continue;
        carried = true;
        // skip_ is 0 when a cluster begins, so here it counts the values this cluster has already
        // taken. In "-fwc X Y", f reads the argument at i + 1 and c the one at i + 2.
        const size_t value_at = i + skip_ + 1;
        if (o.allowsArg && UsableValue(args_, value_at)) {
          failnoting(prefix, o.process(args_[value_at]));
          ++skip_;
        } else if (o.needsArg) {
          Refuse("Flag -" + s + " requires argument!");
        } else {
          failnoting(prefix, o.process(""));
        }
      }
      if (!carried) failnoting("Bad flag:", "-" + s);
    }
  }

  void Long(const std::string& a, size_t i) {
    const std::string aflag = match(a, longnames_);
    const opt* found = nullptr;
    if (!aflag.empty()) {
      // The first option registered under the name wins, unlike short names, where all carriers
      // run.
      for (const opt& o : opts()) {
        if (any([&aflag](const std::string& n) { return n == aflag; }, o.names)) {
          found = &o;
          break;
        }
      }
    }
    if (found == nullptr) {
      failnoting("Bad flag:", a);
      return;
    }
    const opt& o = *found;
    const std::string& n = aflag;  // the option's full long name
    if (size_t x = a.find('='); x != std::string::npos) {
      if (!o.allowsArg) Refuse("Flag " + a + " doesn't want an argument!");
      // Only the first "=" separates, so "--conn=user:pw@/db?a=b" passes "user:pw@/db?a=b". This
      // message shows the argument as typed, the ones below the full name.
      failnoting("Error in flag " + a + ":", o.process(a.substr(x + 1)));
    } else if (o.allowsArg && UsableValue(args_, i + 1)) {
      failnoting("Error in flag " + n + ":", o.process(args_[i + 1]));
      ++skip_;
    } else if (o.needsArg) {
      Refuse("Flag " + a + " requires argument!");
    } else {
      failnoting("Error in flag " + n + ":", o.process(""));
    }
  }

  const std::vector<std::string>& args_;
  const std::vector<std::string>& longnames_;
  // Arguments still to pass over: the program name, then each consumed value.
  size_t skip_ = 1;
};

}  // namespace

bool Parse(const std::function<std::vector<std::string>()>& extraopts) {
  RegisterHelp();
  const std::vector<std::string> longnames = LongNames();
  // A copy: callbacks may replace the command line while the walk goes on.
  const std::vector<std::string> args = CommandLine();
  // An empty list has no program name to drop, and begin() + 1 would then pass the end.
  const std::vector<std::string> after_name(args.empty() ? args.end() : args.begin() + 1,
                                            args.end());

  auto resolves_to = [&longnames](const std::string& name) {
    return [&longnames, &name](const std::string& a) { return match(a, longnames) == name; };
  };
  // Runs before the walk, so the listing is printed even when a bad flag stands earlier on the
  // line.
  if (any(resolves_to(kListOptions), after_name)) {
    std::string listing;
    if (extraopts) {
      for (const std::string& n : extraopts()) listing += n + "\n";
    }
    VisitAllNames([&listing](const std::string& n) { listing += n + "\n"; });
    detail::Write(listing);
    detail::Terminate(0);
  }
  if (any(resolves_to(kCreateManpage), args)) {
    makeManpage();
    detail::Terminate(0);
  }
  Walk(args, longnames).Run();
  return false;
}

void failnoting(const std::string& s, const Error& e) {
  // No error means no effect, so callers can hand in a callback's result directly.
  if (!e) return;
  detail::Write(UsageText() + "\n");
  detail::Write("\n" + s + " " + *e + "\n");
  detail::Terminate(1);
}

}  // namespace options
