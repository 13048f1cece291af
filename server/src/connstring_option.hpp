// The names and help text of heatrecsv's one option, -c/--connstring: the same
// in the server's registry and in the installed manual page.
#pragma once

inline constexpr const char* kConnstringShort = "-c";
inline constexpr const char* kConnstringLong = "--connstring";
inline constexpr const char* kConnstringHelp = "MySQL Connection string";
