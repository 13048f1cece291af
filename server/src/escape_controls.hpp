// Text that a caller sent, on its way into a line of output.
#pragma once

#include <string>
#include <string_view>

// `text` with each control character (below 0x20, and 0x7f) written as the
// print format writes it, a backslash and two hex digits, so that a caller's
// text cannot end a line or steer a terminal; every other byte as it is.
std::string EscapeControls(std::string_view text);
