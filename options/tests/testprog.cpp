// A program built on the option library, for the tests to run as a real process.
// Its registrations and settings are chosen by the environment and made during
// static initialisation, like a real program's; it then parses and prints the values.
//
//   OPTS_SETUP     "server" (default): -c/--connstring alone, as the server has it;
//                  "full": more options of every kind (see Register);
//                  "bad": registers the name in OPTS_BADNAME.
//   OPTS_SUMMARY, OPTS_SUITE, OPTS_VERSION, OPTS_AUTHOR, OPTS_DESCRIPTION: settings.
//   OPTS_VARS      "KEY=VALUE": one entry of Vars.
//   OPTS_EXTRA     comma-separated names for Parse's extra options.
//   OPTS_ACTION    "help": print Help without parsing; "setter": parse a command
//                  line handed over with SetCommandLine: the program's own arguments
//                  under the name /somewhere/else/renamed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "options/options.hpp"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void SetFromEnv(const char* name, options::Setting<std::string>& setting) {
  if (std::getenv(name)) setting = Env(name);
}

void Say(const std::string& line) { std::printf("%s\n", line.c_str()); }

options::Error Echo(const std::string& name, const std::string& value) {
  Say(name + "=[" + value + "]");
  return std::nullopt;
}

struct Values {
  std::string* connstring = nullptr;
  std::string* only_long = nullptr;
};

void RegisterFull(Values& v) {
  options::ReqArg({"-f", "--fail"}, "WHAT", "Fails when given $BAD",
                  [](const std::string& arg) -> options::Error {
                    if (arg == "bad") return "refused " + arg;
                    return Echo("fail", arg);
                  });
  options::opt verbose;
  verbose.names = {"-v", "--verbose"};
  verbose.help = "Talk more";
  verbose.process = [](const std::string& arg) { return Echo("verbose", arg); };
  options::addOpt(verbose);
  options::opt wide;
  wide.names = {"-v", "-w", "--vv", "--wide"};
  wide.help = "Also v\tand w";
  wide.process = [](const std::string& arg) { return Echo("wide", arg); };
  options::addOpt(wide);
  v.only_long =
      &options::StringWithLabel({"--only-long"}, "", "PATH", "Long names only\nsecond line");
  options::opt optional;
  optional.names = {"-o"};
  optional.help = "Optional number";
  optional.allowsArg = std::make_shared<const std::string>("N");
  optional.process = [](const std::string& arg) { return Echo("optional", arg); };
  options::addOpt(optional);
}

Values Register() {
  Values v;
  const std::string setup = Env("OPTS_SETUP");
  if (setup == "bad") {
    v.connstring = &options::String({"-c", Env("OPTS_BADNAME")}, "", "Named by the environment");
    Say("registered");
    return v;
  }
  v.connstring = &options::String({"-c", "--connstring"}, "", "MySQL Connection string");
  if (setup == "full") RegisterFull(v);
  SetFromEnv("OPTS_SUMMARY", options::Summary);
  SetFromEnv("OPTS_SUITE", options::Suite);
  SetFromEnv("OPTS_VERSION", options::Version);
  SetFromEnv("OPTS_AUTHOR", options::Author);
  if (std::getenv("OPTS_DESCRIPTION")) {
    options::Description = [] { return Env("OPTS_DESCRIPTION"); };
  }
  if (const std::string var = Env("OPTS_VARS"); !var.empty()) {
    const size_t eq = var.find('=');
    options::Vars[var.substr(0, eq)] = var.substr(eq + 1);
  }
  return v;
}

const Values values = Register();

}  // namespace

int main(int argc, char** argv) {
  const std::string action = Env("OPTS_ACTION");
  if (action == "help") {
    std::printf("%s", options::HelpText().c_str());
    return 0;
  }
  if (action == "setter") {
    std::vector<std::string> args(argv, argv + argc);
    args[0] = "/somewhere/else/renamed";
    options::SetCommandLine(args);
  }
  const std::string extra = Env("OPTS_EXTRA");
  std::function<std::vector<std::string>()> extraopts;
  if (!extra.empty()) {
    extraopts = [extra] {
      std::vector<std::string> names;
      size_t from = 0;
      for (size_t comma; (comma = extra.find(',', from)) != std::string::npos; from = comma + 1) {
        names.push_back(extra.substr(from, comma - from));
      }
      names.push_back(extra.substr(from));
      return names;
    };
  }
  const bool result = options::Parse(extraopts);
  std::string args;
  for (const std::string& a : *options::Args) args += "[" + a + "]";
  Say(std::string("result=") + (result ? "true" : "false"));
  if (values.connstring) Say("connstring=[" + *values.connstring + "]");
  if (values.only_long) Say("only-long=[" + *values.only_long + "]");
  Say("args=" + args);
  return 0;
}
