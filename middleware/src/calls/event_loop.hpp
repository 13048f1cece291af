// The server's event loop: one poll a round over the descriptors of what it
// serves and of the pollers registered with tpext_addpollerfd, its wait bounded
// by the periodic callback's next turn and by what the served part asks for,
// and cut short by SIGTERM or SIGINT. SIGHUP is ignored while the loop is open.
//
// A round: the before-poll callback; the poll; the periodic callback when due;
// the pollers the poll reported on, each only while it is still registered (an
// earlier callback may have removed it); then the served part's turn. A
// callback that returns less than 0, or throws, ends the loop with failure.
// What the callbacks print is held in standard output's buffer no longer than
// output_flush.hpp allows.
//
// Used from the thread that runs kvt_main only; one loop per process at a time,
// as the stop signals are the process's.
#pragma once

#include <poll.h>
#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "posix/unique_fd.hpp"

namespace kvt::calls {

// One round's poll: the descriptors watched and the longest the poll may wait.
class PollRound {
 public:
  // Watches fd (-1: a place that the poll skips) and returns its place, whose
  // results are handed back in that order.
  size_t Watch(int fd, short events);
  // The poll returns after ms at the latest (clamped to 0 from below).
  void WaitAtMost(int64_t ms);

  int64_t now_ms = 0;     // the monotonic clock at the start of the round
  int64_t coarse_ms = 0;  // the coarse clock at the start of the round

  // For a round outside the loop (the stand-in's, request_server.hpp): starts
  // it afresh at those times, polls what it watches, and reads what was polled.
  void Reset(int64_t now, int64_t coarse);
  int Poll();
  const pollfd* Polled() const { return fds_.data(); }

 private:
  friend class EventLoop;
  std::vector<pollfd> fds_;
  int timeout_ms_ = -1;
};

// What a loop serves besides its extensions.
class LoopClient {
 public:
  virtual ~LoopClient() = default;
  // Adds the descriptors to watch this round.
  virtual void Watch(PollRound& round) = 0;
  // Given what the poll reported on the descriptors Watch added, in their
  // order; coarse_ms is the coarse clock read just after the poll.
  virtual void Handle(const pollfd* polled, int64_t coarse_ms) = 0;
};

class EventLoop {
 public:
  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop() { Close(); }

  // Makes SIGTERM and SIGINT stop the loop (SA_RESTART), waking its poll, and
  // SIGHUP ignored.
  // false with *err when the wake-up channel cannot be made.
  bool Open(std::string* err);
  // Runs rounds until a stop signal arrives (0) or a callback or the poll
  // fails (1).
  int Run(LoopClient& served);
  // Whether a stop signal has arrived since Open.
  bool Stopping() const;
  // Gives the stop signals back to the program: after this, one ends it at once.
  void Close();

 private:
  posix::UniqueFd wake_read_;
  posix::UniqueFd wake_write_;
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
  struct sigaction old_hup_ {};
  bool handlers_installed_ = false;
};

}  // namespace kvt::calls
