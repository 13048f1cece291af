#include "terminate.hpp"

#include <cstdio>
#include <cstdlib>

namespace options::detail {

void Write(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void Terminate(int status) {
  // std::exit flushes stdio too; flushing first keeps the output complete even if an
  // exit handler of the program misbehaves.
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace options::detail
