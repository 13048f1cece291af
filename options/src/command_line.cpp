/*
 * Holds the process's argument list, program name first, in one shared slot: a setter fills it, or
 * the first read loads it through ReadProcCmdline. A later setter call replaces the contents for
 * every reader, including those that hold the reference from CommandLine.
 */
#include "options/command_line.hpp"

#include <optional>

#include "posix/proc_cmdline.hpp"

namespace options {
namespace {

std::optional<std::vector<std::string>>& Slot() {
  static auto& slot = *new std::optional<std::vector<std::string>>;
  return slot;
}

}  // namespace

void SetCommandLine(std::vector<std::string> args) { Slot() = std::move(args); }

void SetCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  SetCommandLine(std::move(args));
}

const std::vector<std::string>& CommandLine() {
  auto& slot = Slot();
  if (!slot) slot = posix::ReadProcCmdline();
  return *slot;
}

std::string ProgramFileName() {
  const auto& args = CommandLine();
  if (args.empty()) return "";
  const std::string& name = args[0];
  size_t slash = name.rfind('/');
  // Without a slash the name is returned whole; "/usr/bin/prog" gives "prog".
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace options
