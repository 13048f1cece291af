// Log lines of the MySQL client, on standard error unless a sink is set:
// "[mysql] YYYY/MM/DD HH:MM:SS file.cpp:LINE: message", local date and time.
#pragma once

#include <functional>
#include <string_view>

namespace db {

// Receives each line whole, newline included, possibly from several threads at once.
using LogSink = std::function<void(std::string_view line)>;

// Writes one whole line; safe to call from several threads at once.
void LogLine(const char* source_file, int line, std::string_view message);

// Sends the lines to `sink` from now on; an empty sink restores standard error.
// Returns the sink in place before (empty for standard error).
LogSink SetLogSink(LogSink sink);

}  // namespace db

#define DB_LOG(message) ::db::LogLine(__FILE__, __LINE__, (message))
