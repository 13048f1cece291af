#include "calls/output_flush.hpp"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace kvt::calls {
namespace {

constexpr int64_t kBoundNs = kOutputBoundUs * 1000;
// The serving thread writes the buffer out itself when it comes by this close
// to the deadline, so that under a stream of calls the timer never fires.
constexpr int64_t kOwnFlushMarginNs = 1000 * 1000;

// The moment (CLOCK_MONOTONIC, ns) by which what standard output holds is to
// be written out, and at which the timer fires; 0 while the timer is off.
// Whoever sets it has just written the buffer out or knows it held nothing
// older than the moment it took for "now".
std::atomic<int64_t> g_due{0};
// The serving thread stores g_in_call and then reads g_due; the output thread
// stores g_due and then reads g_in_call (both sequentially consistent), so at
// least one of them sees the other: a call never runs with the timer off.
std::atomic<bool> g_in_call{false};
std::atomic<bool> g_stop{false};
int g_timer = -1;        // timerfd on CLOCK_MONOTONIC, absolute
bool g_running = false;  // the serving thread's: whether g_thread runs
pthread_t g_thread;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SetTimer(int64_t at_ns) {
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(at_ns / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(at_ns % 1000000000);
  timerfd_settime(g_timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

// What is printed after `now` is out by the deadline this sets.
void ArmFrom(int64_t now) {
  g_due = now + kBoundNs;
  SetTimer(now + kBoundNs);
}

bool Pending() {
  flockfile(stdout);
  const bool pending = __fpending(stdout) > 0;
  funlockfile(stdout);
  return pending;
}

// The output thread: sleeps until the timer fires, which happens only when the
// serving thread did not come by in time (a call that waits long, an idle
// server with lines held), writes out what is held and, while a call runs or
// output is held, sets the next deadline; else turns the timer off.
void* Flusher(void*) {
  for (;;) {
    uint64_t expirations = 0;
    const ssize_t n = read(g_timer, &expirations, sizeof expirations);
    if (g_stop) break;
    if (n < 0 && errno != EINTR && errno != EAGAIN) break;
    const int64_t now = NowNs();
    const int64_t due = g_due;
    // Set again (later) or turned off since it fired: nothing is due.
    if (due == 0 || now < due) continue;
    FlushOutput();
    if (g_in_call) {
      ArmFrom(now);
      continue;
    }
    g_due = 0;
    if (g_in_call || Pending()) ArmFrom(now);
  }
  return nullptr;
}

}  // namespace

bool StartOutputFlusher(std::string* err) {
  if (g_running) return true;
  g_timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (g_timer < 0) {
    *err = std::string("output thread: timer: ") + std::strerror(errno);
    return false;
  }
  g_due = 0;
  g_stop = false;
  // The stop signals are for the serving thread's loop, never this one.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  const int rc = pthread_create(&g_thread, nullptr, Flusher, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    close(g_timer);
    g_timer = -1;
    *err = std::string("output thread: ") + std::strerror(rc);
    return false;
  }
  // Named, so that its share of the server's CPU can be told apart.
  pthread_setname_np(g_thread, kOutputThreadName);
  g_running = true;
  return true;
}

void CallStarting() {
  g_in_call = true;
  if (g_running && g_due == 0) ArmFrom(NowNs());
}

void CallEnded() { g_in_call = false; }

void NoteOutput() {
  if (!g_running) return;
  const int64_t due = g_due;
  if (due == 0) {
    if (Pending()) ArmFrom(NowNs());
    return;
  }
  // Near the deadline: written out here, before the loop waits, and the
  // deadline moved on, so that the output thread sleeps through a stream of
  // calls and their lines share one write per bound.
  const int64_t now = NowNs();
  if (now < due - kOwnFlushMarginNs) return;
  FlushOutput();
  ArmFrom(now);
}

void FlushOutput() {
  flockfile(stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

void StopOutputFlusher() {
  if (!g_running) return;
  g_stop = true;
  SetTimer(1);  // long past: fires at once
  pthread_join(g_thread, nullptr);
  close(g_timer);
  g_timer = -1;
  g_due = 0;
  g_running = false;
  FlushOutput();
}

}  // namespace kvt::calls
