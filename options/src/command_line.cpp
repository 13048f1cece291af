#include "options/command_line.hpp"

#include <fstream>
#include <iterator>
#include <optional>

namespace options {
namespace {

// The kernel's record of the arguments: each one followed by a NUL.
std::vector<std::string> ReadProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t from = 0;
  while (from < raw.size()) {
    size_t end = raw.find('\0', from);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(from, end - from));
    from = end + 1;
  }
  return args;
}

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
  if (!slot) slot = ReadProcessArguments();
  return *slot;
}

std::string ProgramFileName() {
  const auto& args = CommandLine();
  if (args.empty()) return "";
  const std::string& name = args[0];
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace options
