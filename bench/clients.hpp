// Clients of the end-to-end benchmarks. Each is a process of its own that
// connects once, warms up, and then calls in slots when told to, so that every
// slot of a variant meets the same warm connection and the same warm process,
// as a long-running caller would.
#pragma once

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "processes.hpp"
#include "slots.hpp"

namespace bench {

// One call; false after a failure, which it reports.
using CallFn = std::function<bool()>;
// Run in the client's process: connects and returns the call (exits on failure).
using OpenFn = std::function<CallFn()>;

// What a client is told: call for `ms`, or exactly `calls` times when calls > 0.
struct Order {
  int32_t ms = 0;
  int32_t calls = 0;
};

struct SlotRun {
  long calls = 0;
  double seconds = 0;
  uint64_t cpu_ns = 0;            // the client's own
  std::vector<float> latency_us;  // one per call
};

namespace detail {

inline bool WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = write(fd, c, n);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline bool ReadAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

struct RunHead {
  long calls;
  double seconds;
  uint64_t cpu_ns;
  size_t samples;
};

// The client's side: runs orders until told to leave.
[[noreturn]] inline void Serve(const OpenFn& open, int orders, int results, int warm_calls) {
  using Clock = std::chrono::steady_clock;
  CallFn call = open();
  for (int i = 0; i < warm_calls; ++i) {
    if (!call()) _exit(1);
  }
  long warm = warm_calls;
  if (!WriteAll(results, &warm, sizeof warm)) _exit(1);
  std::vector<float> lat;
  for (Order o; ReadAll(orders, &o, sizeof o) && o.ms >= 0;) {
    lat.clear();
    const uint64_t cpu0 = OwnCpuNs();
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(o.ms);
    auto t = start;
    do {
      if (!call()) _exit(1);
      const auto after = Clock::now();
      lat.push_back(std::chrono::duration<float, std::micro>(after - t).count());
      t = after;
    } while (o.calls > 0 ? static_cast<long>(lat.size()) < o.calls : t < end);
    RunHead h{static_cast<long>(lat.size()), std::chrono::duration<double>(t - start).count(),
              OwnCpuNs() - cpu0, lat.size()};
    if (!WriteAll(results, &h, sizeof h) ||
        !WriteAll(results, lat.data(), lat.size() * sizeof(float)))
      _exit(1);
  }
  _exit(0);
}

}  // namespace detail

class Client {
 public:
  // Forks the client, which opens its connection and makes warm_calls calls.
  Client(const OpenFn& open, int warm_calls) {
    int orders[2], results[2];
    if (pipe2(orders, O_CLOEXEC) != 0 || pipe2(results, O_CLOEXEC) != 0) Die("pipe");
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      Started().clear();  // the parent's to stop, not this process's
      close(orders[1]);
      close(results[0]);
      detail::Serve(open, orders[0], results[1], warm_calls);
    }
    close(orders[0]);
    close(results[1]);
    orders_ = orders[1];
    results_ = results[0];
    if (!detail::ReadAll(results_, &acknowledged_, sizeof acknowledged_))
      Die("a client failed to connect or warm up");
  }
  ~Client() {
    Order leave{-1, 0};
    detail::WriteAll(orders_, &leave, sizeof leave);
    close(orders_);
    close(results_);
    waitpid(pid_, nullptr, 0);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Begin(const Order& o) {
    if (!detail::WriteAll(orders_, &o, sizeof o)) Die("a client has gone");
  }
  // What the order begun last did; dies when a call failed.
  SlotRun Collect() {
    detail::RunHead h{};
    SlotRun r;
    if (!detail::ReadAll(results_, &h, sizeof h)) Die("a call failed (see above)");
    r.calls = h.calls;
    r.seconds = h.seconds;
    r.cpu_ns = h.cpu_ns;
    r.latency_us.resize(h.samples);
    if (!detail::ReadAll(results_, r.latency_us.data(), h.samples * sizeof(float)))
      Die("a client has gone");
    acknowledged_ += r.calls;
    return r;
  }
  // Calls acknowledged so far, warm-up included: rows that must be in the table.
  long acknowledged() const { return acknowledged_; }

 private:
  pid_t pid_ = -1;
  int orders_ = -1;
  int results_ = -1;
  long acknowledged_ = 0;
};

}  // namespace bench
