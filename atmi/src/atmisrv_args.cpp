// The process's arguments as TpRun hands them to the server main: those a
// program set, else the operating system's record of the command line, which
// holds each argument followed by a zero byte.
#include <fstream>
#include <iterator>
#include <optional>

#include "atmi/atmisrv.hpp"

namespace atmi {
namespace {

std::optional<std::vector<std::string>>& SetArgs() {
  static std::optional<std::vector<std::string>> args;
  return args;
}

std::vector<std::string> ArgsFromProc() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace

void SetProcessArgs(std::vector<std::string> args) { SetArgs() = std::move(args); }

std::vector<std::string> ProcessArgs() {
  std::vector<std::string> args = SetArgs() ? *SetArgs() : ArgsFromProc();
  // The server main expects a program name in argv[0].
  if (args.empty()) args.emplace_back();
  return args;
}

}  // namespace atmi
