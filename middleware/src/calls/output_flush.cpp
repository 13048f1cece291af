#include "calls/output_flush.hpp"

#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace kvt::calls {
namespace {

// The serving thread stores g_in_call and then reads g_turning; the flusher
// stores g_turning and then reads g_in_call (both sequentially consistent), so
// at least one of them sees the other: a call never runs without turns.
std::atomic<bool> g_in_call{false};
std::atomic<bool> g_turning{false};  // set under g_mu

std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;  // guarded by g_mu
std::thread g_thread;

bool Pending() {
  flockfile(stdout);
  const bool pending = __fpending(stdout) > 0;
  funlockfile(stdout);
  return pending;
}

void StartTurns() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_turning = true;
  g_cv.notify_one();
}

void Flusher() {
  std::unique_lock<std::mutex> lock(g_mu);
  while (!g_stop) {
    if (!g_turning) {
      g_cv.wait(lock);
      continue;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::microseconds(kOutputBoundUs);
    while (!g_stop && g_cv.wait_until(lock, due) != std::cv_status::timeout) {
    }
    lock.unlock();
    if (Pending()) FlushOutput();
    lock.lock();
    if (!g_in_call) {
      g_turning = false;
      if (g_in_call || Pending()) g_turning = true;
    }
  }
}

}  // namespace

bool StartOutputFlusher(std::string* err) {
  if (g_thread.joinable()) return true;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_stop = false;
    g_turning = false;
  }
  // The stop signals are for the serving thread's loop, never this one.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    g_thread = std::thread(Flusher);
  } catch (const std::exception& e) {
    *err = std::string("output thread: ") + e.what();
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return g_thread.joinable();
}

void CallStarting() {
  g_in_call = true;
  if (!g_turning && g_thread.joinable()) StartTurns();
}

void CallEnded() {
  g_in_call = false;
  NoteOutput();
}

void NoteOutput() {
  if (!g_turning && g_thread.joinable() && Pending()) StartTurns();
}

void FlushOutput() {
  flockfile(stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

void StopOutputFlusher() {
  if (!g_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_stop = true;
  }
  g_cv.notify_one();
  g_thread.join();
  FlushOutput();
}

}  // namespace kvt::calls
