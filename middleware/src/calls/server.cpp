// kvt_main: the server's poll loop, its connections and its shutdown.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "calls/clock.hpp"
#include "calls/connection.hpp"
#include "calls/frame.hpp"
#include "calls/registry.hpp"
#include "calls/server_limits.hpp"
#include "calls/server_state.hpp"
#include "kvt/atmi.h"
#include "ubf/fieldtable.hpp"

extern "C" {
int (*G_tpsvrinit__)(int argc, char** argv) = nullptr;
void (*G_tpsvrdone__)(void) = nullptr;
}

namespace kvt::atmi {
namespace {

constexpr int kAcceptBatch = 64;
constexpr int64_t kAcceptPauseMs = 100;
constexpr int64_t kShutdownFlushMs = 5000;
// Buffered standard output past this is written out between rounds of calls.
constexpr size_t kFlushOutputAt = 16 * 1024;
// Conditions that a peer can repeat many times a second are reported at most this often.
constexpr int64_t kReportEveryMs = 10000;

volatile sig_atomic_t g_stop = 0;
int g_wake_write = -1;

void OnStopSignal(int) {
  int saved = errno;
  g_stop = 1;
  if (g_wake_write >= 0) {
    char c = 0;
    ssize_t ignored = write(g_wake_write, &c, 1);
    (void)ignored;
  }
  errno = saved;
}

// Lets a report through at once and then at most once per kReportEveryMs,
// counting the ones held back in between.
class ReportLimiter {
 public:
  // True when a line may be printed now; *held_back is how many were not.
  bool Allow(int64_t now_ms, unsigned long* held_back) {
    if (now_ms < next_ms_) {
      ++held_back_;
      return false;
    }
    *held_back = held_back_;
    held_back_ = 0;
    next_ms_ = now_ms + kReportEveryMs;
    return true;
  }

 private:
  int64_t next_ms_ = 0;
  unsigned long held_back_ = 0;
};

std::string HeldBack(unsigned long n) {
  return n ? " (" + std::to_string(n) + " more since the last report)" : "";
}

// A descriptor kept in hand so that, at the descriptor limit, there is still
// room to accept a connection and decide which one to close.
int OpenReserve() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

int RunHook(int (*hook)(void), const char* what) {
  try {
    return hook();
  } catch (...) {
    std::fprintf(stderr, "kvt: %s ended with an exception\n", what);
    return -1;
  }
}

const char* ParseResultText(ParseResult r) {
  switch (r) {
    case ParseResult::kOk:
      return "ok";
    case ParseResult::kBadHeader:
      return "bad header";
    case ParseResult::kBadName:
      return "bad service name";
    case ParseResult::kBadClientId:
      return "bad client identifier";
    case ParseResult::kBadData:
      return "request buffer is not a valid UBF buffer";
  }
  return "?";
}

class Server {
 public:
  // Returns kvt_main's result.
  int Run(int argc, char** argv);

 private:
  bool Start(std::string* err);
  int Loop();
  void Stop();
  void RestoreSignals();
  void AcceptAll(int64_t now_ms);
  bool ShedLoad(int64_t now_ms);
  void AddConnection(int fd, int64_t now_ms);
  // Moves what the poll reported on each connection; closes those whose client
  // left, broke the protocol, went over the memory cap or stayed idle too long.
  void Transfer(const pollfd* revents, int64_t now_ms);
  void ReadRequest(Connection& c, int64_t now_ms);
  // Closes the connections, among those with a request waiting, whose client has gone.
  void DropDeparted();
  // Serves the first frame buffered on c, if it is whole; false if c must close.
  // last: no other request waits in this round.
  bool ServeOne(Connection& c, int64_t now_ms, bool last);

  int listen_fd_ = -1;
  int reserve_fd_ = -1;
  std::string socket_path_;
  int wake_read_ = -1;
  int64_t accept_paused_until_ = 0;
  ServerLimits limits_{};
  ConnectionMemory mem_;
  int64_t coarse_lag_ms_ = 0;
  std::vector<Connection> conns_;
  std::vector<pollfd> departed_pfds_;
  std::vector<size_t> departed_index_;
  ReportLimiter accept_reports_;
  ReportLimiter memory_reports_;
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
  bool handlers_installed_ = false;
};

bool Server::Start(std::string* err) {
  // A server must not find out at its first call that it cannot name fields.
  if (!ubf::CheckProcessFieldTable(err)) return false;
  limits_ = ReadServerLimits();
  mem_.cap = limits_.max_pending;
  coarse_lag_ms_ = CoarseLagMs();
  if (!PrepareRunDir(err)) return false;
  listen_fd_ = ListenServerSocket(&socket_path_, err);
  if (listen_fd_ < 0) return false;
  reserve_fd_ = OpenReserve();
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    *err = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  wake_read_ = pipe_fds[0];
  g_wake_write = pipe_fds[1];
  g_stop = 0;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, &old_term_);
  sigaction(SIGINT, &sa, &old_int_);
  handlers_installed_ = true;
  State().listening = true;
  return PublishAll(err);
}

void Server::AddConnection(int fd, int64_t now_ms) {
  Connection c;
  c.fd = fd;
  c.last_active_ms = now_ms;
  conns_.push_back(std::move(c));
}

void Server::AcceptAll(int64_t now_ms) {
  if (reserve_fd_ < 0) reserve_fd_ = OpenReserve();
  for (int i = 0; i < kAcceptBatch; ++i) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      AddConnection(fd, now_ms);
      continue;
    }
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if ((err == EMFILE || err == ENFILE) && reserve_fd_ >= 0) {
      if (ShedLoad(now_ms)) continue;
      // Nobody was waiting after all (the limit is checked before the queue).
      if (reserve_fd_ >= 0) return;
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
bool Server::ShedLoad(int64_t now_ms) {
  close(reserve_fd_);
  reserve_fd_ = -1;
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  const char* what = nullptr;
  if (fd >= 0) {
    Connection* oldest = nullptr;
    for (auto& c : conns_) {
      if (!c.closed && c.Idle() && (!oldest || c.last_active_ms < oldest->last_active_ms))
        oldest = &c;
    }
    if (oldest) {
      CloseConnection(*oldest, mem_);
      AddConnection(fd, now_ms);
      what = "closed the connection idle longest to take a new one";
    } else {
      close(fd);
      what = "refused a new connection, none being idle";
    }
  }
  reserve_fd_ = OpenReserve();
  unsigned long held_back = 0;
  if (what && accept_reports_.Allow(now_ms, &held_back))
    std::fprintf(stderr, "kvt: out of descriptors: %s%s\n", what, HeldBack(held_back).c_str());
  return fd >= 0;
}

void Server::ReadRequest(Connection& c, int64_t now_ms) {
  size_t wanted = 0;
  ReadResult r = ReadSome(c, mem_, &wanted);
  if (r == ReadResult::kOverLimit) {
    // Buffers of connections that hold nothing are made again when needed.
    for (auto& other : conns_) ReleaseBuffers(other, mem_);
    r = ReadSome(c, mem_, &wanted);
  }
  // Past the cap, the connection that would hold the most gives way, so that
  // a peer piling up partial requests cannot keep others from being served.
  while (r == ReadResult::kOverLimit) {
    Connection* largest = nullptr;
    for (auto& other : conns_) {
      if (&other != &c && !other.closed && (!largest || other.counted > largest->counted))
        largest = &other;
    }
    Connection& victim = largest && largest->counted > wanted ? *largest : c;
    unsigned long held_back = 0;
    if (memory_reports_.Allow(now_ms, &held_back))
      std::fprintf(stderr,
                   "kvt: closing a connection that holds %zu bytes: requests in progress may "
                   "hold %zu bytes in all (KVT_MAXPENDING)%s\n",
                   &victim == &c ? wanted : victim.counted, mem_.cap, HeldBack(held_back).c_str());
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

void Server::Transfer(const pollfd* pfds, int64_t now_ms) {
  for (size_t i = 0; i < conns_.size(); ++i) {
    Connection& c = conns_[i];
    short rev = pfds[i].revents;
    if (c.closed) continue;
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

void Server::DropDeparted() {
  departed_pfds_.clear();
  departed_index_.clear();
  for (size_t i = 0; i < conns_.size(); ++i) {
    if (!conns_[i].HasWholeFrame()) continue;
    departed_pfds_.push_back(pollfd{conns_[i].fd, 0, 0});
    departed_index_.push_back(i);
  }
  if (departed_pfds_.empty() || poll(departed_pfds_.data(), departed_pfds_.size(), 0) <= 0) return;
  for (size_t k = 0; k < departed_pfds_.size(); ++k) {
    if (departed_pfds_[k].revents & (POLLHUP | POLLERR))
      CloseConnection(conns_[departed_index_[k]], mem_);
  }
}

bool Server::ServeOne(Connection& c, int64_t now_ms, bool last) {
  size_t total = 0;
  FrameCheck check = CheckRequestFrame(c.in.get(), c.in_len, &total);
  if (check == FrameCheck::kIncomplete) return true;
  Request req;
  ParseResult parsed = check == FrameCheck::kComplete ? ParseRequest(c.in.get(), total, &req)
                                                      : ParseResult::kBadHeader;
  if (parsed != ParseResult::kOk) {
    std::fprintf(stderr, "kvt: closing a connection that sent a bad request (%s)\n",
                 ParseResultText(parsed));
    return false;
  }
  Consume(c, total, mem_);
  // The coarse clock may trail: a request that may be past its caller's time
  // limit is treated as past it, since that caller may have given up already.
  if (req.deadline_ms && now_ms + coarse_lag_ms_ >= req.deadline_ms) {
    if (req.data) tpfree(req.data);
    AppendStatusReply(TPETIME, &c.out);
  } else {
    DispatchCall(req, &c.out);
  }
  c.last_active_ms = now_ms;
  // Standard output may be fully buffered (to a pipe that saves a system call,
  // and its reader a wake-up, per line). A caller finds the lines of its call
  // written out when the reply arrives, unless other requests were waiting:
  // theirs go out together, before the last reply of the round.
  if (last) std::fflush(nullptr);
  return Flush(c, mem_);
}

int Server::Loop() {
  ServerState& st = State();
  std::vector<pollfd> pfds;
  std::vector<Poller> polled;
  size_t next_serve = 0;
  while (!g_stop) {
    if (st.b4poll_cb && RunHook(st.b4poll_cb, "before-poll callback") < 0) return 1;

    int64_t now = MonotonicMs();
    int64_t coarse = CoarseMonotonicMs();
    int timeout = -1;
    auto limit_timeout = [&timeout](int64_t ms) {
      ms = std::max<int64_t>(ms, 0);
      if (timeout < 0 || ms < timeout) timeout = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    };
    pfds.clear();
    pfds.push_back(pollfd{wake_read_, POLLIN, 0});
    bool accepting = now >= accept_paused_until_;
    if (!accepting) limit_timeout(accept_paused_until_ - now);
    pfds.push_back(pollfd{accepting ? listen_fd_ : -1, POLLIN, 0});
    // A connection is read only when its last reply is out and no whole request
    // waits in its buffer, so a client that sends without reading stalls only itself.
    for (const auto& c : conns_) {
      bool whole = c.HasWholeFrame();
      short events = c.HasOutput() ? POLLOUT : whole ? 0 : POLLIN;
      pfds.push_back(pollfd{c.fd, events, 0});
      if (whole) {
        limit_timeout(0);
      } else if (limits_.idle_ms) {
        limit_timeout(c.last_active_ms + limits_.idle_ms - coarse);
      }
    }
    polled = st.pollers;
    for (const auto& p : polled) pfds.push_back(pollfd{p.fd, static_cast<short>(p.events), 0});
    if (st.period_cb) limit_timeout(st.period_due_ms - now);

    // No line is held while the server waits (callbacks print too).
    if (timeout != 0) std::fflush(nullptr);
    if (poll(pfds.data(), pfds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "kvt: poll: %s\n", std::strerror(errno));
      return 1;
    }
    coarse = CoarseMonotonicMs();
    if (pfds[0].revents) {
      char drain[64];
      while (read(wake_read_, drain, sizeof drain) > 0) {
      }
    }
    if (g_stop) break;

    if (st.period_cb && MonotonicMs() >= st.period_due_ms) {
      st.period_due_ms = MonotonicMs() + static_cast<int64_t>(st.period_secs) * 1000;
      if (RunHook(st.period_cb, "periodic callback") < 0) return 1;
    }

    size_t conn_base = 2;
    size_t poller_base = conn_base + conns_.size();
    for (size_t i = 0; i < polled.size(); ++i) {
      const pollfd& p = pfds[poller_base + i];
      if (!p.revents) continue;
      // Only while still registered: an earlier callback may have removed it.
      auto& now_polled = st.pollers;
      auto it = std::find_if(now_polled.begin(), now_polled.end(),
                             [&](const Poller& q) { return q.fd == p.fd && q.cb == polled[i].cb; });
      if (it == now_polled.end()) continue;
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

    Transfer(pfds.data() + conn_base, coarse);
    if (pfds[1].revents & POLLIN) AcceptAll(coarse);

    // One call per connection per round, starting one further each round, so a
    // busy connection cannot starve the others. What the poll said about a
    // client's presence is stale once a service has taken time: look again
    // before serving, but only then, so a quick round costs no extra call.
    size_t n = conns_.size();
    size_t waiting = static_cast<size_t>(std::count_if(
        conns_.begin(), conns_.end(), [](const Connection& c) { return c.HasWholeFrame(); }));
    int64_t looked = coarse;
    for (size_t k = 0; k < n && waiting > 0 && !g_stop; ++k) {
      Connection& c = conns_[(next_serve + k) % n];
      if (!c.HasWholeFrame()) continue;
      --waiting;
      int64_t at = CoarseMonotonicMs();
      if (at != looked) {
        DropDeparted();
        looked = at;
        if (c.closed) continue;
      }
      if (!ServeOne(c, at, waiting == 0)) CloseConnection(c, mem_);
    }
    // A server kept busy without pause still writes its lines out in good time,
    // and before a fully buffered stream fills and cuts a line in two.
    if (__fpending(stdout) >= kFlushOutputAt) std::fflush(stdout);
    if (n) next_serve = (next_serve + 1) % n;
    conns_.erase(
        std::remove_if(conns_.begin(), conns_.end(), [](const Connection& c) { return c.closed; }),
        conns_.end());
  }
  return 0;
}

void Server::Stop() {
  // First out of sight, so that new calls go to other servers.
  WithdrawAll();
  State().listening = false;
  if (listen_fd_ >= 0) {
    RemoveServerSocket(socket_path_);
    // Connections still waiting in the backlog get the same treatment as the rest.
    AcceptAll(CoarseMonotonicMs());
    close(listen_fd_);
    listen_fd_ = -1;
  }
  if (reserve_fd_ >= 0) close(reserve_fd_);
  reserve_fd_ = -1;
  // After SHUT_RD a client's next send fails, so it knows the server never saw
  // the request. Requests already received are answered "not executed": their
  // clients may send them to another server.
  for (auto& c : conns_) {
    if (c.closed) continue;
    shutdown(c.fd, SHUT_RD);
    for (;;) {
      size_t total = 0;
      while (CheckRequestFrame(c.in.get(), c.in_len, &total) == FrameCheck::kComplete) {
        AppendStatusReply(kStatusNotExecuted, &c.out);
        Consume(c, total, mem_);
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
      if (!c.closed && c.HasOutput()) pfds.push_back(pollfd{c.fd, POLLOUT, 0});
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

// Only after the done hook: a second SIGTERM while it runs must not end the process.
void Server::RestoreSignals() {
  if (handlers_installed_) {
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGINT, &old_int_, nullptr);
    handlers_installed_ = false;
  }
  if (wake_read_ >= 0) close(wake_read_);
  if (g_wake_write >= 0) close(g_wake_write);
  wake_read_ = -1;
  g_wake_write = -1;
}

void RunDone() {
  if (!G_tpsvrdone__) return;
  try {
    G_tpsvrdone__();
  } catch (...) {
    std::fprintf(stderr, "kvt: done hook ended with an exception\n");
  }
}

// An argument the runtime does not know may be a value meant for the program that
// stood on the wrong side of "--", a password among them: name only the option, and
// with its bytes escaped, so the warning neither leaks a value nor forges a line.
static void WarnIgnored(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') {
    std::fprintf(stderr, "kvt: ignoring a server argument that is no option\n");
    return;
  }
  std::string name = arg.compare(0, 2, "--") == 0 ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
  std::string shown;
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch >= 0x7f || ch == '\\' || ch == '"') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\%02x", ch);
      shown += hex;
    } else {
      shown += static_cast<char>(ch);
    }
  }
  std::fprintf(stderr, "kvt: ignoring unknown server option \"%s\"\n", shown.c_str());
}

int Server::Run(int argc, char** argv) {
  for (int i = 1; i < argc && argv[i]; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    if (arg == "-r" && i + 1 < argc && argv[i + 1] && std::string(argv[i + 1]) != "--") {
      SetRunDirOverride(argv[++i]);
    } else if (arg.size() > 2 && arg.compare(0, 2, "-r") == 0) {
      SetRunDirOverride(arg.substr(2));
    } else {
      WarnIgnored(arg);
    }
  }
  std::string err;
  if (!Start(&err)) {
    std::fprintf(stderr, "kvt: server cannot start: %s\n", err.c_str());
    Stop();
    RestoreSignals();
    ResetServerState();
    SetRunDirOverride("");
    return 1;
  }
  int init_rc = 0;
  if (G_tpsvrinit__) {
    try {
      init_rc = G_tpsvrinit__(argc, argv);
    } catch (...) {
      std::fprintf(stderr, "kvt: init hook ended with an exception\n");
      init_rc = -1;
    }
  }
  int result = init_rc == 0 ? Loop() : 1;
  Stop();
  RunDone();
  // Once the stop signals are the program's again, one may end it at once.
  std::fflush(nullptr);
  RestoreSignals();
  ResetServerState();
  SetRunDirOverride("");
  return result;
}

}  // namespace
}  // namespace kvt::atmi

extern "C" int kvt_main(int argc, char** argv) {
  kvt::atmi::Server server;
  return server.Run(argc, argv);
}
