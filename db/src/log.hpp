// Log lines of the MySQL client on standard error:
// "[mysql] YYYY/MM/DD HH:MM:SS file.cpp:LINE: message", local date and time.
#pragma once

#include <string_view>

namespace db {

// Writes one whole line; safe to call from several threads at once.
void LogLine(const char* source_file, int line, std::string_view message);

}  // namespace db

#define DB_LOG(message) ::db::LogLine(__FILE__, __LINE__, (message))
