// Output to standard output and ending the process, for the library's own use.
#pragma once

#include <string_view>

namespace options::detail {

void Write(std::string_view text);

// Flushes standard output and ends the process with `status`.
[[noreturn]] void Terminate(int status);

}  // namespace options::detail
