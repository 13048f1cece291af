// kvt_main: the server's poll loop, its connections and its shutdown.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "atmi/frame.hpp"
#include "atmi/registry.hpp"
#include "atmi/server_state.hpp"
#include "kvt/atmi.h"
#include "ubf/fieldtable.hpp"

extern "C" {
int (*G_tpsvrinit__)(int argc, char** argv) = nullptr;
void (*G_tpsvrdone__)(void) = nullptr;
}

namespace kvt::atmi {
namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Buffers that grew past this for one large frame are given back once empty,
// so a server's memory follows its current calls, not its largest one.
constexpr size_t kKeepBuffer = 1u << 20;
constexpr int64_t kAcceptPauseMs = 100;
constexpr int64_t kShutdownFlushMs = 5000;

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

struct Connection {
  int fd = -1;
  std::vector<char> in;
  size_t in_len = 0;
  std::vector<char> out;
  size_t out_off = 0;
  bool closed = false;

  bool HasOutput() const { return out_off < out.size(); }
};

void CloseConnection(Connection& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
  c.closed = true;
}

void Consume(Connection& c, size_t n) {
  std::memmove(c.in.data(), c.in.data() + n, c.in_len - n);
  c.in_len -= n;
  if (c.in_len == 0 && c.in.size() > kKeepBuffer) std::vector<char>(kReadChunk).swap(c.in);
}

// Sends what is pending without blocking; false when the connection broke.
bool Flush(Connection& c) {
  while (c.HasOutput()) {
    ssize_t n =
        send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out_off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      return false;
    }
  }
  c.out.clear();
  c.out_off = 0;
  if (c.out.capacity() > kKeepBuffer) std::vector<char>().swap(c.out);
  return true;
}

// Reads what has arrived; false at the end of the stream or on an error.
bool ReadSome(Connection& c) {
  size_t want = c.in_len + kReadChunk;
  size_t total = 0;
  if (CheckRequestFrame(c.in.data(), c.in_len, &total) == FrameCheck::kIncomplete && total > want)
    want = total;
  if (c.in.size() < want) c.in.resize(want);
  ssize_t n;
  do {
    n = recv(c.fd, c.in.data() + c.in_len, c.in.size() - c.in_len, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    c.in_len += static_cast<size_t>(n);
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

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
  void AcceptAll();
  // Serves the first frame buffered on c, if it is whole; false if c must close.
  bool ServeOne(Connection& c);
  bool HasWholeFrame(const Connection& c) const;

  int listen_fd_ = -1;
  std::string socket_path_;
  int wake_read_ = -1;
  int64_t accept_paused_until_ = 0;
  std::vector<Connection> conns_;
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
  bool handlers_installed_ = false;
};

bool Server::HasWholeFrame(const Connection& c) const {
  size_t total = 0;
  return !c.closed && !c.HasOutput() &&
         CheckRequestFrame(c.in.data(), c.in_len, &total) != FrameCheck::kIncomplete;
}

bool Server::Start(std::string* err) {
  // A server must not find out at its first call that it cannot name fields.
  if (!ubf::CheckProcessFieldTable(err)) return false;
  if (!PrepareRunDir(err)) return false;
  listen_fd_ = ListenServerSocket(&socket_path_, err);
  if (listen_fd_ < 0) return false;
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

void Server::AcceptAll() {
  for (int i = 0; i < 64; ++i) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Connection c;
      c.fd = fd;
      conns_.push_back(std::move(c));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors: stop listening for a while rather than spin on it.
      std::fprintf(stderr, "kvt: cannot accept: %s\n", std::strerror(errno));
      accept_paused_until_ = MonotonicMs() + kAcceptPauseMs;
    }
    return;
  }
}

bool Server::ServeOne(Connection& c) {
  size_t total = 0;
  FrameCheck check = CheckRequestFrame(c.in.data(), c.in_len, &total);
  if (check == FrameCheck::kIncomplete) return true;
  Request req;
  ParseResult parsed = check == FrameCheck::kComplete ? ParseRequest(c.in.data(), total, &req)
                                                      : ParseResult::kBadHeader;
  if (parsed != ParseResult::kOk) {
    std::fprintf(stderr, "kvt: closing a connection that sent a bad request (%s)\n",
                 ParseResultText(parsed));
    return false;
  }
  Consume(c, total);
  DispatchCall(req, &c.out);
  return Flush(c);
}

int Server::Loop() {
  ServerState& st = State();
  std::vector<pollfd> pfds;
  std::vector<Poller> polled;
  size_t next_serve = 0;
  while (!g_stop) {
    if (st.b4poll_cb && RunHook(st.b4poll_cb, "before-poll callback") < 0) return 1;

    int64_t now = MonotonicMs();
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
      bool whole = HasWholeFrame(c);
      short events = c.HasOutput() ? POLLOUT : whole ? 0 : POLLIN;
      pfds.push_back(pollfd{c.fd, events, 0});
      if (whole) limit_timeout(0);
    }
    polled = st.pollers;
    for (const auto& p : polled) pfds.push_back(pollfd{p.fd, static_cast<short>(p.events), 0});
    if (st.period_cb) limit_timeout(st.period_due_ms - now);

    if (poll(pfds.data(), pfds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "kvt: poll: %s\n", std::strerror(errno));
      return 1;
    }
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

    for (size_t i = 0; i < conns_.size(); ++i) {
      Connection& c = conns_[i];
      short rev = pfds[conn_base + i].revents;
      if (!rev) continue;
      if ((rev & POLLOUT) && !Flush(c)) {
        CloseConnection(c);
      } else if ((rev & (POLLIN | POLLHUP | POLLERR)) && !c.HasOutput() && !HasWholeFrame(c) &&
                 !ReadSome(c)) {
        CloseConnection(c);
      }
    }
    if (pfds[1].revents & POLLIN) AcceptAll();

    // One call per connection per round, starting one further each round, so a
    // busy connection cannot starve the others.
    size_t n = conns_.size();
    for (size_t k = 0; k < n && !g_stop; ++k) {
      Connection& c = conns_[(next_serve + k) % n];
      if (HasWholeFrame(c) && !ServeOne(c)) CloseConnection(c);
    }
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
    AcceptAll();
    close(listen_fd_);
    listen_fd_ = -1;
  }
  // After SHUT_RD a client's next send fails, so it knows the server never saw
  // the request. Requests already received are answered "not executed": their
  // clients may send them to another server.
  for (auto& c : conns_) {
    if (c.closed) continue;
    shutdown(c.fd, SHUT_RD);
    bool more = true;
    while (more) {
      size_t before = c.in_len;
      more = ReadSome(c) && c.in_len > before;
      size_t total = 0;
      while (CheckRequestFrame(c.in.data(), c.in_len, &total) == FrameCheck::kComplete) {
        AppendStatusReply(kStatusNotExecuted, &c.out);
        Consume(c, total);
      }
    }
    if (!Flush(c)) CloseConnection(c);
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
      if (!c.closed && c.HasOutput() && !Flush(c)) CloseConnection(c);
    }
  }
  for (auto& c : conns_) {
    if (!c.closed) CloseConnection(c);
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

int Server::Run(int argc, char** argv) {
  for (int i = 1; i < argc && argv[i]; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    if (arg == "-r" && i + 1 < argc && argv[i + 1] && std::string(argv[i + 1]) != "--") {
      SetRunDirOverride(argv[++i]);
    } else if (arg.size() > 2 && arg.compare(0, 2, "-r") == 0) {
      SetRunDirOverride(arg.substr(2));
    } else {
      std::fprintf(stderr, "kvt: ignoring unknown server option \"%s\"\n", arg.c_str());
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
