#include "calls/request_server.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "calls/clock.hpp"
#include "calls/drop_counts.hpp"
#include "calls/frame.hpp"
#include "calls/output_flush.hpp"
#include "calls/run_dir.hpp"
#include "calls/server_state.hpp"
#include "calls/status.hpp"
#include "calls/trust.hpp"
#include "kvt/calls.h"
#include "posix/thread_safety.hpp"

namespace kvt::calls {
namespace {

constexpr int kAcceptBatch = 64;
constexpr int64_t kAcceptPauseMs = 100;
constexpr int64_t kShutdownFlushMs = 5000;
// Buffered standard output past this is written out between rounds of calls.
constexpr size_t kFlushOutputAt = 16 * 1024;
// Conditions that a peer can repeat many times a second are reported at most this often.
constexpr int64_t kReportEveryMs = 10000;

std::string HeldBack(unsigned long n) {
  return n ? " (" + std::to_string(n) + " more since the last report)" : "";
}

// A descriptor kept in hand so that, at the descriptor limit, there is still
// room to accept a connection and decide which one to close.
posix::UniqueFd OpenReserve() { return posix::UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

const char* ParseResultText(ParseResult r) {
  switch (r) {
    case ParseResult::kOk: return "ok";
    case ParseResult::kBadHeader: return "bad header";
    case ParseResult::kBadName: return "bad service name";
    case ParseResult::kBadClientId: return "bad client identifier";
    case ParseResult::kBadData: return "request buffer is not a valid UBF buffer";
  }
  return "?";
}

}  // namespace

bool RequestServer::ReportLimiter::Allow(int64_t now_ms, unsigned long* held_back) {
  if (now_ms < next_ms_) {
    ++held_back_;
    return false;
  }
  *held_back = held_back_;
  held_back_ = 0;
  next_ms_ = now_ms + kReportEveryMs;
  return true;
}

bool RequestServer::Listen(std::string* err) {
  limits_ = ReadServerLimits();
  coarse_lag_ms_ = CoarseLagMs();
  posix::MutexLock lock(mu_);
  mem_.cap = limits_.max_pending;
  if (!PrepareRunDir(err)) return false;
  listen_fd_ = ListenServerSocket(&socket_path_, err);
  if (!listen_fd_) return false;
  reserve_fd_ = OpenReserve();
  // Without it the server works the same, only without the hint.
  reply_taken_.reset(epoll_create1(EPOLL_CLOEXEC));
  return true;
}

bool RequestServer::Publish(std::string* err) {
  State().listening = true;
  if (!PublishAll(err)) return false;
  StartStandIn();
  return true;
}

uint64_t& RequestServer::Refused() {
  // The server's counters are the serving thread's; the stand-in's wait for the call's end.
  return in_call_ ? in_call_counts_.refused : State().refused;
}

void RequestServer::AddConnection(posix::UniqueFd fd, int64_t now_ms) {
  if (reply_taken_) {
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLET;
    epoll_ctl(reply_taken_.get(), EPOLL_CTL_ADD, fd.get(), &ev);
  }
  ServedConnection c;
  c.fd = std::move(fd);
  c.last_active_ms = now_ms;
  conns_.push_back(std::move(c));
}

posix::UniqueFd RequestServer::AcceptPeer() {
  for (;;) {
    posix::UniqueFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd || PeerMayCall(fd.get())) return fd;
    // Somebody else's: closed before a byte of it is read.
    ++Refused();
  }
}

void RequestServer::AcceptAll(int64_t now_ms) {
  if (!reserve_fd_) reserve_fd_ = OpenReserve();
  for (int i = 0; i < kAcceptBatch; ++i) {
    posix::UniqueFd fd = AcceptPeer();
    if (fd) {
      AddConnection(std::move(fd), now_ms);
      continue;
    }
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if ((err == EMFILE || err == ENFILE) && reserve_fd_) {
      if (ShedLoad(now_ms)) continue;
      // Nobody was waiting after all (the limit is checked before the queue).
      if (reserve_fd_) return;
    }
    // No way to make room: stop listening for a while rather than spin on it.
    unsigned long held_back = 0;
    if (accept_reports_.Allow(now_ms, &held_back))
      std::fprintf(stderr, "kvt: cannot accept: %s%s\n", std::strerror(err),
                   HeldBack(held_back).c_str());
    accept_paused_until_ = MonotonicMs() + kAcceptPauseMs;
    return;
  }
}

// At the descriptor limit, the reserve descriptor makes room to take the
// waiting connection; then the connection idle longest makes way for it, or,
// with none idle, the new one is closed. False when nobody was waiting.
bool RequestServer::ShedLoad(int64_t now_ms) {
  reserve_fd_.reset();
  posix::UniqueFd fd = AcceptPeer();
  const bool accepted = static_cast<bool>(fd);
  const char* what = nullptr;
  if (accepted) {
    ServedConnection* oldest = nullptr;
    for (auto& c : conns_) {
      if (!c.closed && !InUse(c) && c.Idle() &&
          (!oldest || c.last_active_ms < oldest->last_active_ms))
        oldest = &c;
    }
    CountDrop(Drop::kClosedFdLimit);
    if (oldest) {
      CloseConnection(*oldest, mem_);
      AddConnection(std::move(fd), now_ms);
      what = "closed the connection idle longest to take a new one";
    } else {
      // Now, so that the reserve below finds its place again.
      fd.reset();
      what = "refused a new connection, none being idle";
    }
  }
  reserve_fd_ = OpenReserve();
  unsigned long held_back = 0;
  if (what && accept_reports_.Allow(now_ms, &held_back))
    std::fprintf(stderr, "kvt: out of descriptors: %s%s\n", what, HeldBack(held_back).c_str());
  return accepted;
}

void RequestServer::ReadRequest(ServedConnection& c, int64_t now_ms) {
  size_t wanted = 0;
  ReadResult r = ReadSome(c, mem_, &wanted);
  if (r == ReadResult::kOverLimit) {
    // Buffers of connections that hold nothing are made again when needed.
    for (auto& other : conns_) {
      if (!InUse(other)) ReleaseBuffers(other, mem_);
    }
    r = ReadSome(c, mem_, &wanted);
  }
  // Past the cap, the connection that would hold the most gives way, so that
  // a peer piling up partial requests cannot keep others from being served.
  while (r == ReadResult::kOverLimit) {
    ServedConnection* largest = nullptr;
    for (auto& other : conns_) {
      if (&other != &c && !other.closed && !InUse(other) &&
          (!largest || other.counted > largest->counted))
        largest = &other;
    }
    ServedConnection& victim = largest && largest->counted > wanted ? *largest : c;
    unsigned long held_back = 0;
    if (memory_reports_.Allow(now_ms, &held_back))
      std::fprintf(stderr,
                   "kvt: closing a connection that holds %zu bytes: requests in progress may "
                   "hold %zu bytes in all (KVT_MAXPENDING)%s\n",
                   &victim == &c ? wanted : victim.counted, mem_.cap, HeldBack(held_back).c_str());
    CountDrop(Drop::kClosedMaxPending);
    CloseConnection(victim, mem_);
    if (&victim == &c) return;
    r = ReadSome(c, mem_, &wanted);
  }
  if (r == ReadResult::kOk) {
    c.last_active_ms = now_ms;
    return;
  }
  if (r == ReadResult::kNoMemory) {
    std::fprintf(stderr, "kvt: closing a connection: out of memory for its request\n");
  }
  CloseConnection(c, mem_);
}

void RequestServer::Transfer(const pollfd* pfds, int64_t now_ms) {
  // Connections accepted since the poll have no place in it.
  const size_t watched = std::min(watched_, conns_.size());
  for (size_t i = 0; i < watched; ++i) {
    ServedConnection& c = conns_[i];
    short rev = pfds[i].revents;
    if (c.closed || InUse(c)) continue;
    if (rev & (POLLHUP | POLLERR)) {
      // Nobody is left to read a reply: what the client sent is dropped unserved.
      CloseConnection(c, mem_);
    } else if (rev & POLLOUT) {
      if (Flush(c, mem_)) {
        c.last_active_ms = now_ms;
      } else {
        CloseConnection(c, mem_);
      }
    } else if ((rev & POLLIN) && !c.HasOutput() && !c.HasWholeFrame()) {
      ReadRequest(c, now_ms);
    } else if (!rev && limits_.idle_ms && !c.HasWholeFrame() &&
               now_ms - c.last_active_ms >= limits_.idle_ms) {
      CloseConnection(c, mem_);
    }
  }
}

void RequestServer::DropDeparted() {
  departed_pfds_.clear();
  departed_index_.clear();
  for (size_t i = 0; i < conns_.size(); ++i) {
    if (!conns_[i].HasWholeFrame()) continue;
    departed_pfds_.push_back(pollfd{conns_[i].fd.get(), 0, 0});
    departed_index_.push_back(i);
  }
  if (departed_pfds_.empty() || poll(departed_pfds_.data(), departed_pfds_.size(), 0) <= 0) return;
  for (size_t k = 0; k < departed_pfds_.size(); ++k) {
    if (departed_pfds_[k].revents & (POLLHUP | POLLERR))
      CloseConnection(conns_[departed_index_[k]], mem_);
  }
}

bool RequestServer::ServeOne(ServedConnection& c, int64_t now_ms) {
  switch (c.waiting) {
    case Waiting::kNothing: return true;
    case Waiting::kStatus:
      ConsumeFrame(c, mem_);
      c.last_active_ms = now_ms;
      AnswerStatus(c, now_ms);
      return Flush(c, mem_);
    case Waiting::kBad:
      // Left for the serving thread, which closes its connection after the call.
      if (in_call_) return true;
      std::fprintf(stderr, "kvt: closing a connection that sent a bad request (%s)\n",
                   ParseResultText(c.bad));
      ++State().refused;
      return false;
    case Waiting::kRequest: break;
  }
  if (in_call_) {
    // The stand-in: a request no service has seen goes elsewhere only when
    // its service is withdrawn here; otherwise it waits for this server.
    const char* svc = c.in.get() + c.head.svc_off;
    if (!Withdrawn(svc, c.head.svc_len)) return true;
    in_call_counts_.CountPassedOn(svc, c.head.svc_len);
    ConsumeFrame(c, mem_);
    AppendStatusReply(kStatusNotExecuted, &c.out);
    c.last_active_ms = now_ms;
    return Flush(c, mem_);
  }
  Request req;
  const ParseResult made = MakeRequest(c.in.get(), c.head, &req);
  if (made != ParseResult::kOk) {
    std::fprintf(stderr, "kvt: closing a connection that sent a bad request (%s)\n",
                 ParseResultText(made));
    ++State().refused;
    return false;
  }
  ConsumeFrame(c, mem_);
  // The coarse clock may trail: a request that may be past its caller's time
  // limit is treated as past it, since that caller may have given up already.
  if (req.deadline_ms && now_ms + coarse_lag_ms_ >= req.deadline_ms) {
    if (req.data) tpfree(req.data);
    ++State().expired;
    AppendStatusReply(TPETIME, &c.out);
  } else {
    // The call's lines go out with those of the calls around it, within the
    // bound, also while the call still waits.
    CallStarting();
    State().call_wait_ms = std::max<int64_t>(CoarseMonotonicMs() - c.last_active_ms, 0);
    RunCall(c, req, now_ms);
    State().call_wait_ms = -1;
    CallEnded();
  }
  c.last_active_ms = now_ms;
  return Flush(c, mem_);
}

void RequestServer::AnswerStatus(ServedConnection& c, int64_t now_ms) {
  if (!in_call_) {
    AppendStatusAnswer(StatusReport(), &c.out);
    return;
  }
  uint64_t others = 0;
  uint64_t waiting = 0;
  for (const auto& o : conns_) {
    // The call in progress writes its reply into its connection meanwhile.
    if (InUse(o)) {
      ++others;
      continue;
    }
    if (o.closed || &o == &c) continue;
    ++others;
    waiting += o.HasWholeFrame();
  }
  // Never 0, which would say that no call runs.
  const int64_t ran = std::max<int64_t>(now_ms - call_started_ms_, 1);
  // With what the stand-in itself counted since.
  StatusSnapshot now = status_at_call_;
  now.refused += in_call_counts_.refused;
  for (auto& s : now.stats) s.passed_on += in_call_counts_.PassedOn(s.name);
  AppendStatusAnswer(StatusReport(now, others, waiting, ran), &c.out);
}

void RequestServer::RunCall(ServedConnection& c, Request& req, int64_t now_ms) {
  in_call_ = true;
  ++call_serial_;
  call_started_ms_ = now_ms;
  serving_ = &c;
  // The service may advertise or withdraw services while it runs: the
  // stand-in works from the list as the call started.
  const auto& services = State().services;
  if (offered_.size() != services.size() ||
      !std::equal(offered_.begin(), offered_.end(), services.begin(),
                  [](const std::string& name, const Service& s) { return name == s.name; })) {
    offered_.clear();
    for (const auto& s : services) offered_.push_back(s.name);
  }
  TakeStatusSnapshot(&status_at_call_);
  started_ms_.store(now_ms, std::memory_order_relaxed);
  {
    posix::MutexUnlock unlocked(mu_);
    DispatchCall(req, &c.out);
    started_ms_.store(0, std::memory_order_relaxed);
  }
  EndCall();
}

void RequestServer::WatchConnections(PollRound& round) {
  bool accepting = round.now_ms >= accept_paused_until_;
  if (!accepting) round.WaitAtMost(accept_paused_until_ - round.now_ms);
  round.Watch(accepting ? listen_fd_.get() : -1, POLLIN);
  uint64_t waiting = 0;
  // A connection is read only when its last reply is out and no whole request
  // waits in its buffer, so a client that sends without reading stalls only itself.
  for (const auto& c : conns_) {
    if (InUse(c)) {
      round.Watch(-1, 0);
      continue;
    }
    bool whole = c.HasWholeFrame();
    short events = c.HasOutput() ? POLLOUT : whole ? 0 : POLLIN;
    round.Watch(c.fd.get(), events);
    waiting += whole;
    if (whole) {
      // What the stand-in leaves waits for the serving thread without waking it.
      if (!in_call_) round.WaitAtMost(0);
    } else if (limits_.idle_ms) {
      round.WaitAtMost(c.last_active_ms + limits_.idle_ms - round.coarse_ms);
    }
  }
  watched_ = conns_.size();
  // The hint is the serving thread's: the stand-in has nothing to be early for.
  if (reply_taken_ready_ && !in_call_) {
    // Edge-triggered: taking the events in rearms them for the next reply.
    epoll_event taken[64];
    while (epoll_wait(reply_taken_.get(), taken, 64, 0) == 64) {
    }
    reply_taken_ready_ = false;
  }
  round.Watch(in_call_ ? -1 : reply_taken_.get(), POLLIN);
  if (in_call_) return;
  // What a status query or tpext_stats reports: counted here, where each
  // connection is looked at anyway.
  State().connections = conns_.size();
  State().waiting = waiting;
}

void RequestServer::HandleConnections(const pollfd* polled, int64_t coarse_ms) {
  // polled[0] is the listening socket, the connections follow in their
  // order, then the reply-taken hint.
  if (!in_call_ && polled[1 + watched_].revents) reply_taken_ready_ = true;
  Transfer(polled + 1, coarse_ms);
  if (polled[0].revents & POLLIN) AcceptAll(coarse_ms);

  // One call per connection per round, starting one further each round, so a
  // busy connection cannot starve the others. What the poll said about a
  // client's presence is stale once a service has taken time: look again
  // before serving, but only then, so a quick round costs no extra call.
  const size_t n = conns_.size();
  size_t waiting = static_cast<size_t>(std::count_if(
      conns_.begin(), conns_.end(),
      [this](const ServedConnection& c) REQUIRES(mu_) { return !InUse(c) && c.HasWholeFrame(); }));
  int64_t looked = coarse_ms;
  // The stop signal is the serving thread's to read.
  for (size_t k = 0; k < n && waiting > 0 && (in_call_ || !loop_.Stopping()); ++k) {
    ServedConnection& c = conns_[(next_serve_ + k) % n];
    if (InUse(c) || !c.HasWholeFrame()) continue;
    --waiting;
    int64_t at = CoarseMonotonicMs();
    if (!in_call_ && at != looked) {
      DropDeparted();
      looked = at;
      if (c.closed) continue;
    }
    if (!ServeOne(c, at)) CloseConnection(c, mem_);
  }
  // The rest is the serving thread's, between calls: the stand-in holds no
  // connection that the serving thread may hold.
  if (in_call_) return;
  // A server kept busy without pause still writes its lines out in good time,
  // and before a fully buffered stream fills and cuts a line in two.
  if (__fpending(stdout) >= kFlushOutputAt) FlushOutput();
  if (n) next_serve_ = (next_serve_ + 1) % n;
  conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                              [](const ServedConnection& c) { return c.closed; }),
               conns_.end());
}

void RequestServer::Watch(PollRound& round) {
  posix::MutexLock lock(mu_);
  WatchConnections(round);
}

void RequestServer::Handle(const pollfd* polled, int64_t coarse_ms) {
  posix::MutexLock lock(mu_);
  HandleConnections(polled, coarse_ms);
}

void RequestServer::Stop() {
  StopStandIn();
  posix::MutexLock lock(mu_);
  // First out of sight, so that new calls go to other servers.
  WithdrawAll();
  State().listening = false;
  if (listen_fd_) {
    RemoveServerSocket(socket_path_);
    // Connections still waiting in the backlog get the same treatment as the rest.
    AcceptAll(CoarseMonotonicMs());
    listen_fd_.reset();
  }
  reserve_fd_.reset();
  // After SHUT_RD a client's next send fails, so it knows the server never saw
  // the request. Requests already received are answered "not executed": their
  // clients may send them to another server.
  for (auto& c : conns_) {
    if (c.closed) continue;
    shutdown(c.fd.get(), SHUT_RD);
    for (;;) {
      while (c.waiting == Waiting::kRequest || c.waiting == Waiting::kStatus) {
        AppendStatusReply(kStatusNotExecuted, &c.out);
        ConsumeFrame(c, mem_);
      }
      size_t before = c.in_len;
      if (ReadSome(c, mem_) != ReadResult::kOk || c.in_len == before) break;
    }
    if (!Flush(c, mem_)) CloseConnection(c, mem_);
  }
  int64_t deadline = MonotonicMs() + kShutdownFlushMs;
  for (;;) {
    std::vector<pollfd> pfds;
    for (auto& c : conns_) {
      if (!c.closed && c.HasOutput()) pfds.push_back(pollfd{c.fd.get(), POLLOUT, 0});
    }
    int64_t left = deadline - MonotonicMs();
    if (pfds.empty() || left <= 0) break;
    if (poll(pfds.data(), pfds.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (auto& c : conns_) {
      if (!c.closed && c.HasOutput() && !Flush(c, mem_)) CloseConnection(c, mem_);
    }
  }
  for (auto& c : conns_) {
    if (!c.closed) CloseConnection(c, mem_);
  }
  conns_.clear();
}

}  // namespace kvt::calls
