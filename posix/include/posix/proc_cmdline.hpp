// The process's own arguments as the kernel recorded them at start.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace posix {

// The arguments in /proc/self/cmdline, program name first: the kernel keeps
// each one followed by a zero byte. Empty when the file cannot be read (no
// /proc, say); an argument that was itself empty stays as an empty entry.
inline std::vector<std::string> ReadProcCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t from = 0;
  while (from < raw.size()) {
    size_t end = raw.find('\0', from);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, from, end - from);
    from = end + 1;
  }
  return args;
}

}  // namespace posix
