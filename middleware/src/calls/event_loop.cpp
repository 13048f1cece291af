#include "calls/event_loop.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "calls/clock.hpp"
#include "calls/output_flush.hpp"
#include "calls/server_state.hpp"

namespace kvt::calls {
namespace {

volatile sig_atomic_t g_stop = 0;
int g_wake_write = -1;

void OnStopSignal(int) {
  // The signal can land between a failed call and the test of its errno, so the handler leaves
  // errno as it found it.
  int saved = errno;
  g_stop = 1;
  if (g_wake_write >= 0) {
    char c = 0;
    // A full pipe makes this write fail, which is harmless: the bytes already in it wake the poll.
    ssize_t ignored = write(g_wake_write, &c, 1);
    (void)ignored;
  }
  errno = saved;
}

int RunHook(int (*hook)(void), const char* what) {
  try {
    return hook();
  } catch (...) {
    std::fprintf(stderr, "kvt: %s ended with an exception\n", what);
    return -1;
  }
}

}  // namespace

size_t PollRound::Watch(int fd, short events) {
  fds_.push_back(pollfd{fd, events, 0});
  return fds_.size() - 1;
}

// The shortest request wins: 500, then 200, gives 200, and a later -5 gives 0. A negative
// timeout_ms_ means nobody has set a bound yet.
void PollRound::WaitAtMost(int64_t ms) {
  ms = std::max<int64_t>(ms, 0);
  if (timeout_ms_ < 0 || ms < timeout_ms_)
    timeout_ms_ = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

void PollRound::Reset(int64_t now, int64_t coarse) {
  now_ms = now;
  coarse_ms = coarse;
  fds_.clear();
  timeout_ms_ = -1;
}

int PollRound::Poll() { return poll(fds_.data(), fds_.size(), timeout_ms_); }

bool EventLoop::Open(std::string* err) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    *err = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  wake_read_.reset(pipe_fds[0]);
  wake_write_.reset(pipe_fds[1]);
  g_wake_write = wake_write_.get();
  g_stop = 0;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, &old_term_);
  sigaction(SIGINT, &sa, &old_int_);
  // A terminal that closes, or a supervisor's reload habit, must not end a
  // server: it has nothing to reopen, so SIGHUP is ignored while it serves.
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGHUP, &ignore, &old_hup_);
  handlers_installed_ = true;
  return true;
}

bool EventLoop::Stopping() const { return g_stop != 0; }

int EventLoop::Run(LoopClient& served) {
  ServerState& st = State();
  PollRound round;
  std::vector<Poller> polled;
  while (!g_stop) {
    if (st.b4poll_cb && RunHook(st.b4poll_cb, "before-poll callback") < 0) return 1;

    round.now_ms = MonotonicMs();
    round.coarse_ms = CoarseMonotonicMs();
    round.fds_.clear();
    round.timeout_ms_ = -1;
    round.Watch(wake_read_.get(), POLLIN);
    size_t served_base = round.fds_.size();
    served.Watch(round);
    size_t poller_base = round.fds_.size();
    // A copy, because callbacks may add or remove pollers while the positions in round.fds_ must
    // still match this list.
    polled = st.pollers;
    for (const auto& p : polled) round.Watch(p.fd, static_cast<short>(p.events));
    if (st.period_cb) round.WaitAtMost(st.period_due_ms - round.now_ms);

    // Callbacks print too: their lines are held no longer than a call's.
    NoteOutput();
    if (poll(round.fds_.data(), round.fds_.size(), round.timeout_ms_) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "kvt: poll: %s\n", std::strerror(errno));
      return 1;
    }
    int64_t coarse = CoarseMonotonicMs();
    if (round.fds_[0].revents) {
      char drain[64];
      while (read(wake_read_.get(), drain, sizeof drain) > 0) {
      }
    }
    if (g_stop) break;

    if (st.period_cb && MonotonicMs() >= st.period_due_ms) {
      // Counted from now rather than from the missed due time, so a late turn is not followed by a
      // burst. It is set before the hook runs, so a hook that registers itself anew keeps its own
      // due time.
      st.period_due_ms = MonotonicMs() + static_cast<int64_t>(st.period_secs) * 1000;
      if (RunHook(st.period_cb, "periodic callback") < 0) return 1;
    }

    for (size_t i = 0; i < polled.size(); ++i) {
      const pollfd& p = round.fds_[poller_base + i];
      if (!p.revents) continue;
      // Only while still registered: an earlier callback may have removed it.
      auto& now_polled = st.pollers;
      auto it = std::find_if(now_polled.begin(), now_polled.end(),
                             [&](const Poller& q) { return q.fd == p.fd && q.cb == polled[i].cb; });
      if (it == now_polled.end()) continue;
      // Copied out, since the callback may change st.pollers and leave the iterator dangling.
      Poller q = *it;
      int rc;
      try {
        rc = q.cb(q.fd, static_cast<uint16_t>(p.revents), q.ptr1);
      } catch (...) {
        std::fprintf(stderr, "kvt: poller callback ended with an exception\n");
        rc = -1;
      }
      if (rc < 0) return 1;
    }

    served.Handle(round.fds_.data() + served_base, coarse);
  }
  return 0;
}

void EventLoop::Close() {
  if (handlers_installed_) {
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGHUP, &old_hup_, nullptr);
    handlers_installed_ = false;
  }
  g_wake_write = -1;
  wake_read_.reset();
  wake_write_.reset();
}

}  // namespace kvt::calls
