// The one guard between the program's functions and the middleware: nothing
// the program throws crosses into the middleware's C interface.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

namespace atmi {

// Calls f and returns true. When f throws, says so on standard error as
// "atmi: <what> failed[: <reason>]<tail>" and returns false.
template <typename F>
bool Guarded(const std::string& what, const char* tail, F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "atmi: %s failed: %s%s\n", what.c_str(), e.what(), tail);
  } catch (...) {
    std::fprintf(stderr, "atmi: %s failed%s\n", what.c_str(), tail);
  }
  return false;
}

}  // namespace atmi
