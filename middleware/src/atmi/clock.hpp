// The monotonic clock in milliseconds, for time limits and periodic callbacks.
#pragma once

#include <time.h>

#include <cstdint>

namespace kvt::atmi {

inline int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace kvt::atmi
