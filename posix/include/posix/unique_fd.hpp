// An owned file descriptor. Whatever path leaves its owner, the descriptor is
// closed exactly once: on scope end, when the owner takes another one, or by
// whoever it was released to.
#pragma once

#include <unistd.h>

#include <utility>

namespace posix {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes fd over; a negative fd (a failed open, socket or accept) is none.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, still owned here; -1 when none.
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Hands the descriptor to the caller, who closes it from now on.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and takes fd over. Handing back the
  // descriptor already held keeps it open.
  void reset(int fd = -1) noexcept {
    int old = std::exchange(fd_, fd);
    // Not retried on EINTR: Linux has released the descriptor whatever close says.
    if (old >= 0 && old != fd) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace posix
