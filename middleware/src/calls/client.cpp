// tpcall and the calling thread's connections to servers.
//
// Each thread keeps one open connection per service it called (a few dozen at
// most), so a call costs one send and, usually, one receive: no lookup in the
// run directory once connected. A request is sent again, to whichever server
// then serves the service, only when it certainly never ran: the send failed,
// the server answered "not executed" (it was stopping, or busy in a long call
// while another server offers the service), or the connection was reset with
// our request still unread in the server's socket (Linux reports ECONNRESET
// exactly when a Unix socket is closed with data left unread).
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "calls/clock.hpp"
#include "calls/frame.hpp"
#include "calls/run_dir.hpp"
#include "calls/tperrno.hpp"
#include "kvt/calls.h"
#include "posix/unique_fd.hpp"
#include "ubf/wire.h"

namespace kvt::calls {
namespace {

constexpr int kDefaultTimeoutSecs = 60;
constexpr size_t kMaxCachedConnections = 32;
constexpr size_t kReplyBuffer = 64 * 1024;
// Sends that failed before any server took the request.
constexpr int kMaxAttempts = 6;
// A request passed on never ran, so it is sent again for as long as the caller's
// time lasts: a server holds a request only while no other server offers its
// service, so it is passed on only towards one that does. Past the first few,
// each resend waits a little longer, so that a request cannot spin between
// servers that turn it away at the same moment.
constexpr int kPassOnsWithoutPause = 2;
constexpr int64_t kPassOnPauseStepMs = 10;
constexpr int64_t kPassOnPauseMaxMs = 100;
// The send and receive limits already set on a socket are kept when they fall
// short of the call's remaining time by no more than this, which saves system
// calls per call.
constexpr int64_t kTimeoutSlackMs = 20;

std::atomic<unsigned> g_fork_generation{0};
std::atomic<unsigned> g_thread_serial{0};

void AfterForkInChild() { g_fork_generation.fetch_add(1); }

int DefaultTimeoutSecs() {
  const char* env = std::getenv("KVT_CALLTIMEOUT");
  if (!env || !*env) return kDefaultTimeoutSecs;
  char* end = nullptr;
  long v = std::strtol(env, &end, 10);
  if (*end != '\0' || v < 0 || v > 1000000) return kDefaultTimeoutSecs;
  return static_cast<int>(v);
}

std::string MakeClientId() {
  const char* env = std::getenv("KVT_CLIENTID");
  std::string id = env && *env ? std::string(env)
                               : std::string(program_invocation_short_name) + "/" +
                                     std::to_string(getpid()) + "/" +
                                     std::to_string(g_thread_serial.fetch_add(1) + 1);
  if (id.size() > kMaxClientIdLength) id.resize(kMaxClientIdLength);
  return id;
}

// This thread's open connection to a server of one service.
struct ServiceConnection {
  std::string svc;
  posix::UniqueFd fd;
  int64_t limit_ms = 0;  // the socket's send and receive limit; 0 is none
};

struct ClientThread {
  unsigned generation = g_fork_generation.load();
  int timeout_secs = DefaultTimeoutSecs();
  std::string cltid = MakeClientId();
  std::vector<ServiceConnection> conns;
  std::vector<char> rbuf;

  ClientThread() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, AfterForkInChild); });
  }
  ~ClientThread() { CloseAll(); }

  void CloseAll() { conns.clear(); }

  ServiceConnection* Find(const char* svc) {
    for (auto& c : conns) {
      if (c.svc == svc) return &c;
    }
    return nullptr;
  }

  ServiceConnection* Add(const char* svc, posix::UniqueFd fd) {
    if (conns.size() >= kMaxCachedConnections) conns.erase(conns.begin());
    conns.push_back(ServiceConnection{svc, std::move(fd), 0});
    return &conns.back();
  }

  void Drop(ServiceConnection* c) { conns.erase(conns.begin() + (c - conns.data())); }
};

ClientThread& Client() {
  thread_local ClientThread t;
  // A forked child shares its parent's sockets: it must open its own.
  if (t.generation != g_fork_generation.load(std::memory_order_relaxed)) {
    t.CloseAll();
    t.generation = g_fork_generation.load();
    t.cltid = MakeClientId();
  }
  return t;
}

bool SetLimit(ServiceConnection* c, int64_t ms) {
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (setsockopt(c->fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(c->fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return false;
  c->limit_ms = ms;
  return true;
}

// Makes the socket's limits fit the time left (0: no limit). A limit kept from
// an earlier call may fall short of the time left, never beyond it: a send or
// receive it cuts short is taken up again with the limit refitted, so the call
// ends on its deadline, neither before nor after.
bool FitLimit(ServiceConnection* c, int64_t left_ms) {
  if (left_ms == 0) return c->limit_ms == 0 || SetLimit(c, 0);
  if (c->limit_ms > 0 && c->limit_ms <= left_ms && left_ms - c->limit_ms <= kTimeoutSlackMs)
    return true;
  return SetLimit(c, left_ms);
}

enum class Io { kOk, kRetry, kTimeout, kBroken };

// After a send or receive ended by the socket's limit or by a signal: kOk to
// take it up again, with the limit fitted to what is left of the call's time.
Io Resume(ServiceConnection* c, int64_t deadline_ms) {
  if (!deadline_ms) return Io::kOk;
  int64_t left = deadline_ms - MonotonicMs();
  if (left <= 0) return Io::kTimeout;
  return FitLimit(c, left) ? Io::kOk : Io::kBroken;
}

Io SendRequest(ServiceConnection* c, int64_t deadline_ms, const char* head, size_t head_len,
               const char* data, size_t data_len) {
  iovec iov[2] = {{const_cast<char*>(head), head_len}, {const_cast<char*>(data), data_len}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = data_len ? 2 : 1;
  size_t left = head_len + data_len;
  while (left > 0) {
    ssize_t n = sendmsg(c->fd.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        Io go_on = Resume(c, deadline_ms);
        if (go_on != Io::kOk) return go_on;
        continue;
      }
      // The server is gone or stopping: it never saw (all of) the request.
      return Io::kRetry;
    }
    left -= static_cast<size_t>(n);
    while (n > 0 && msg.msg_iovlen > 0) {
      size_t step = std::min(static_cast<size_t>(n), msg.msg_iov[0].iov_len);
      msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + step;
      msg.msg_iov[0].iov_len -= step;
      n -= static_cast<ssize_t>(step);
      if (msg.msg_iov[0].iov_len == 0) {
        ++msg.msg_iov;
        --msg.msg_iovlen;
      }
    }
  }
  return Io::kOk;
}

// Receives one reply frame into t.rbuf; *total is its length. The wait is a
// blocking recv bounded by the socket's receive limit: one system call where
// poll and recv made two.
Io ReceiveReply(ClientThread& t, ServiceConnection* c, int64_t deadline_ms, size_t* total) {
  if (t.rbuf.size() < kReplyBuffer) t.rbuf.resize(kReplyBuffer);
  size_t have = 0;
  for (;;) {
    ssize_t n = recv(c->fd.get(), t.rbuf.data() + have, t.rbuf.size() - have, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        Io go_on = Resume(c, deadline_ms);
        if (go_on != Io::kOk) return go_on;
        continue;
      }
      return errno == ECONNRESET ? Io::kRetry : Io::kBroken;
    }
    if (n == 0) return Io::kBroken;  // the server ended while it had our request
    have += static_cast<size_t>(n);
    FrameCheck check = CheckReplyFrame(t.rbuf.data(), have, total);
    if (check == FrameCheck::kBad) return Io::kBroken;
    if (check == FrameCheck::kComplete) return have == *total ? Io::kOk : Io::kBroken;
    // Grown as the bytes arrive, not as the header announces.
    if (have == t.rbuf.size()) t.rbuf.resize(std::min(*total, 2 * have));
    // Each recv waits the whole limit afresh: the rest of the reply gets what is left.
    Io go_on = Resume(c, deadline_ms);
    if (go_on != Io::kOk) return go_on;
  }
}

void PauseBeforeResend(int passed_on, int64_t deadline_ms) {
  if (passed_on <= kPassOnsWithoutPause) return;
  int64_t ms =
      std::min<int64_t>(kPassOnPauseStepMs * (passed_on - kPassOnsWithoutPause), kPassOnPauseMaxMs);
  if (deadline_ms) ms = std::min(ms, deadline_ms - MonotonicMs());
  if (ms > 0) poll(nullptr, 0, static_cast<int>(ms));
}

}  // namespace
}  // namespace kvt::calls

using namespace kvt::calls;

extern "C" {

int tpcall(const char* svc, char* idata, long ilen, char** odata, long* olen, long flags) {
  (void)ilen;  // a UBF buffer knows its own length
  if (!svc || !odata || !olen || !ValidServiceName(svc)) return Fail(TPEINVAL);
  size_t svc_len = std::strlen(svc);
  if (svc_len > kMaxServiceNameLength) return Fail(TPEINVAL);
  char head[kMaxRequestHeadSize];
  long wire = 0;
  if (idata) {
    wire = kvt_ubf_wire_size(idata);
    if (wire < 0 || static_cast<size_t>(wire) > kMaxFrameSize - sizeof(head)) return Fail(TPEINVAL);
  }
  ClientThread& t = Client();
  int64_t limit_ms = (flags & TPNOTIME) ? 0 : static_cast<int64_t>(t.timeout_secs) * 1000;
  int64_t deadline_ms = limit_ms ? MonotonicMs() + limit_ms : 0;
  // The deadline travels with the request, so that no server starts it after
  // this caller has given up on it. The application key is -1, as for a client
  // that did not authenticate.
  size_t head_len =
      EncodeRequestHead(head, svc, svc_len, t.cltid.data(), t.cltid.size(),
                        static_cast<int64_t>(flags), -1, deadline_ms, static_cast<size_t>(wire));

  int passed_on = 0;
  for (int failed_sends = 0; failed_sends < kMaxAttempts;) {
    ServiceConnection* c = t.Find(svc);
    if (!c) {
      int err = TPENOENT;
      std::string detail;
      posix::UniqueFd fd = ConnectService(svc, deadline_ms, &err, &detail);
      if (!fd) return Fail(err, detail);
      c = t.Add(svc, std::move(fd));
    }
    int64_t left = deadline_ms ? deadline_ms - MonotonicMs() : 0;
    if (deadline_ms && left <= 0) return Fail(TPETIME);
    if (!FitLimit(c, left)) {
      t.Drop(c);
      return Fail(TPEOS);
    }
    Io sent = SendRequest(c, deadline_ms, head, head_len, idata, static_cast<size_t>(wire));
    size_t total = 0;
    Io got = sent == Io::kOk ? ReceiveReply(t, c, deadline_ms, &total) : sent;
    if (got == Io::kRetry) {
      t.Drop(c);
      ++failed_sends;
      continue;
    }
    if (got != Io::kOk) {
      t.Drop(c);  // out of step with the server: a late reply must not meet the next call
      return Fail(got == Io::kTimeout ? TPETIME : TPESVCERR);
    }

    ReplyHead reply = DecodeReplyHead(t.rbuf.data());
    if (reply.status == kStatusNotExecuted) {
      t.Drop(c);
      PauseBeforeResend(++passed_on, deadline_ms);
      continue;
    }
    if (reply.status != kStatusReplied) {
      return Fail(reply.status > 0 && reply.status < TPMAXVAL ? reply.status : TPESVCERR);
    }
    if (reply.rval != TPSUCCESS && reply.rval != TPFAIL) return Fail(TPESVCERR);
    size_t data_len = total - kReplyHeaderSize;
    if (data_len > 0) {
      const char* bytes = t.rbuf.data() + kReplyHeaderSize;
      int into = kvt_ubf_from_wire_into(*odata, bytes, static_cast<long>(data_len));
      if (into < 0) return Fail(TPESVCERR);
      if (into == 0) {
        char* buf = kvt_ubf_from_wire(bytes, static_cast<long>(data_len));
        if (!buf) return Fail(TPESVCERR);
        if (*odata) tpfree(*odata);
        *odata = buf;
      }
    }
    *olen = static_cast<long>(data_len);
    if (t.rbuf.size() > kReplyBuffer) std::vector<char>(kReplyBuffer).swap(t.rbuf);
    tpurcode = static_cast<long>(reply.rcode);
    if (reply.rval == TPFAIL) return Fail(TPESVCFAIL);
    return 0;
  }
  return Fail(TPESVCERR);
}

int tpsettimeout(int secs) {
  if (secs < 0) return Fail(TPEINVAL);
  Client().timeout_secs = secs;
  return 0;
}

int tpterm(void) {
  Client().CloseAll();
  return 0;
}

}  // extern "C"
