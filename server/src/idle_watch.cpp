#include "idle_watch.hpp"

#include <kvt/calls.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>

namespace {

// The pool keeps fewer idle connections than this.
constexpr size_t kMaxWatched = 4;

db::Database* g_db = nullptr;
int g_watched[kMaxWatched];  // registered with the loop as pollers
size_t g_count = 0;

bool Contains(const int* fds, size_t n, int fd) { return std::find(fds, fds + n, fd) != fds + n; }

int OnReported(int fd, uint32_t, void*) {
  if (g_db) g_db->IdleReported(fd);
  return 0;
}

}  // namespace

// Runs before each poll, so the pollers always match the connections idle as
// the poll starts; they change only when a connection is opened or given up.
int IdleBeforePoll() {
  int idle[kMaxWatched];
  const size_t n = g_db ? g_db->WatchIdle(idle, kMaxWatched) : 0;
  for (size_t i = 0; i < g_count; ++i) {
    if (!Contains(idle, n, g_watched[i])) tpext_delpollerfd(g_watched[i]);
  }
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (Contains(g_watched, g_count, idle[i]) ||
        tpext_addpollerfd(idle[i], POLLIN, nullptr, OnReported) == 0) {
      idle[kept++] = idle[i];
    } else {
      g_db->IdleReported(idle[i]);  // not watched, so not to be taken on the poll's word
    }
  }
  std::copy(idle, idle + kept, g_watched);
  g_count = kept;
  return 0;
}

void WatchIdleConnections(db::Database& db) { g_db = &db; }

void UnwatchIdleConnections() {
  if (!g_db) return;
  for (size_t i = 0; i < g_count; ++i) tpext_delpollerfd(g_watched[i]);
  g_count = 0;
  g_db = nullptr;
}
