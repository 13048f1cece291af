// The monotonic clock in milliseconds, for time limits and periodic callbacks.
#pragma once

#include <time.h>

#include <cstdint>

namespace kvt::calls {

inline int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The same clock as it stood at the last tick: cheaper to read, and behind
// MonotonicMs() by less than CoarseLagMs().
inline int64_t CoarseMonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How far CoarseMonotonicMs() may trail the true time, rounded up to whole milliseconds.
inline int64_t CoarseLagMs() {
  timespec res{0, 0};
  if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0) return 10;
  return static_cast<int64_t>(res.tv_sec) * 1000 + (res.tv_nsec + 999999) / 1000000 + 1;
}

}  // namespace kvt::calls
