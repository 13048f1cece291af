#include "calls/output_flush.hpp"

#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace kvt::calls {
namespace {

// The serving thread stores g_in_call and then reads g_turning; the flusher
// stores g_turning and then reads g_in_call (both sequentially consistent), so
// at least one of them sees the other: a call never runs without turns.
std::atomic<bool> g_in_call{false};
// Calls started so far: turns go on while calls keep coming, so that a steady
// stream costs the serving thread no wake-up of the flusher.
std::atomic<uint64_t> g_calls{0};
std::atomic<bool> g_turning{false};  // set under S().mu

// Never destroyed: a hook may call exit() while the thread waits on them.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;  // guarded by mu
};
Shared& S() {
  static Shared* shared = new Shared;
  return *shared;
}
bool g_running = false;  // the serving thread's: whether g_thread runs
pthread_t g_thread;

bool Pending() {
  flockfile(stdout);
  const bool pending = __fpending(stdout) > 0;
  funlockfile(stdout);
  return pending;
}

void StartTurns() {
  std::lock_guard<std::mutex> lock(S().mu);
  g_turning = true;
  S().cv.notify_one();
}

void* Flusher(void*) {
  Shared& s = S();
  std::unique_lock<std::mutex> lock(s.mu);
  uint64_t calls_seen = g_calls.load();
  while (!s.stop) {
    if (!g_turning) {
      s.cv.wait(lock);
      continue;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::microseconds(kOutputBoundUs);
    while (!s.stop && s.cv.wait_until(lock, due) != std::cv_status::timeout) {
    }
    lock.unlock();
    if (Pending()) FlushOutput();
    lock.lock();
    const uint64_t calls = g_calls.load();
    if (!g_in_call && calls == calls_seen) {
      g_turning = false;
      if (g_in_call || Pending()) g_turning = true;
    }
    calls_seen = calls;
  }
  return nullptr;
}

}  // namespace

bool StartOutputFlusher(std::string* err) {
  if (g_running) return true;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    S().stop = false;
    g_turning = false;
  }
  // The stop signals are for the serving thread's loop, never this one.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  const int rc = pthread_create(&g_thread, nullptr, Flusher, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    *err = std::string("output thread: ") + std::strerror(rc);
    return false;
  }
  g_running = true;
  return true;
}

void CallStarting() {
  g_calls.fetch_add(1, std::memory_order_relaxed);
  g_in_call = true;
  if (!g_turning && g_running) StartTurns();
}

void CallEnded() {
  g_in_call = false;
  NoteOutput();
}

void NoteOutput() {
  if (!g_turning && g_running && Pending()) StartTurns();
}

void FlushOutput() {
  flockfile(stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

void StopOutputFlusher() {
  if (!g_running) return;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    S().stop = true;
  }
  S().cv.notify_one();
  pthread_join(g_thread, nullptr);
  g_running = false;
  FlushOutput();
}

}  // namespace kvt::calls
