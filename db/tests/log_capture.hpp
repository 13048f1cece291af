// The client's log lines collected in place of standard error while a capture
// lives, so that tests can read what was logged without touching descriptors.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "log.hpp"

namespace db::testing {

class LogCapture {
 public:
  LogCapture() : lines_(std::make_shared<Lines>()) {
    // The sink holds the lines itself: a connection on another thread may still
    // be writing a line when the capture ends.
    previous_ = SetLogSink([lines = lines_](std::string_view line) {
      std::lock_guard lock(lines->mu);
      lines->text.append(line);
    });
  }
  ~LogCapture() { SetLogSink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string text() const {
    std::lock_guard lock(lines_->mu);
    return lines_->text;
  }

 private:
  struct Lines {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Lines> lines_;
  LogSink previous_;
};

}  // namespace db::testing
