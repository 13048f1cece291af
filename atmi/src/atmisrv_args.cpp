// The process's arguments as TpRun hands them to the server main: those a
// program set, else the operating system's record of the command line, which
// holds each argument followed by a zero byte.
#include <optional>

#include "atmi/atmisrv.hpp"
#include "posix/proc_cmdline.hpp"

namespace atmi {
namespace {

std::optional<std::vector<std::string>>& SetArgs() {
  static std::optional<std::vector<std::string>> args;
  return args;
}

}  // namespace

void SetProcessArgs(std::vector<std::string> args) { SetArgs() = std::move(args); }

std::vector<std::string> ProcessArgs() {
  std::vector<std::string> args = SetArgs() ? *SetArgs() : posix::ReadProcCmdline();
  // The server main expects a program name in argv[0].
  if (args.empty()) args.emplace_back();
  return args;
}

}  // namespace atmi
