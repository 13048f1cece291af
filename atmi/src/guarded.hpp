// The one guard between the program's functions and the middleware: nothing
// the program throws crosses into the middleware's C interface.
#pragma once

#include <cstdio>
#include <exception>
#include <string>
#include <type_traits>

namespace atmi {

// Calls f and returns true. When f throws, says so on standard error as
// "atmi: <what> failed[: <reason>]<tail>" and returns false. what is the text,
// or a function that makes it, called only then (none made on the way of a call).
template <typename W, typename F>
bool Guarded(const W& what, const char* tail, F&& f) {
  auto text = [&]() -> std::string {
    if constexpr (std::is_invocable_v<const W&>) {
      return what();
    } else {
      return std::string(what);
    }
  };
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "atmi: %s failed: %s%s\n", text().c_str(), e.what(), tail);
  } catch (...) {
    std::fprintf(stderr, "atmi: %s failed%s\n", text().c_str(), tail);
  }
  return false;
}

}  // namespace atmi
