/*
 * Formats each log line in full, then hands it to the current sink or to standard error. The mutex
 * guards only the sink pointer, not the formatting or the delivery.
 */
#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace db {
namespace {

std::mutex sink_mu;
// Shared so that a line being written keeps its sink while another is set.
std::shared_ptr<const LogSink> sink;

// One write per line keeps lines of concurrent connections whole.
void WriteToStderr(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Gives up on the rest of the line, as there is nowhere to report the failure.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

LogSink SetLogSink(LogSink next) {
  // Declared before the lock, so after the swap the old sink's reference is released once the
  // mutex is free.
  auto held = next ? std::make_shared<const LogSink>(std::move(next)) : nullptr;
  std::lock_guard lock(sink_mu);
  std::swap(sink, held);
  return held ? *held : LogSink();
}

void LogLine(const char* source_file, int line, std::string_view message) {
  std::string_view file(source_file);
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

  std::string text = "[mysql] ";
  text += stamp;
  text += file;
  text += ':';
  text += std::to_string(line);
  text += ": ";
  text += message;
  text += '\n';
  // The sink is called outside the lock, so it may itself log or set a sink without deadlock. A
  // replaced sink can still receive a line already under way.
  std::shared_ptr<const LogSink> current;
  {
    std::lock_guard lock(sink_mu);
    current = sink;
  }
  if (current) {
    (*current)(text);
  } else {
    WriteToStderr(text);
  }
}

}  // namespace db
