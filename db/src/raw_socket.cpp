#include "raw_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "name_lookup.hpp"
#include "posix/unique_fd.hpp"

namespace db {
namespace {

using Clock = RawSocket::Clock;

// Rounded up: a limit is never cut short, and zero would mean "no limit" to the
// kernel. What has already run out becomes the smallest wait, so the operation is
// still tried once.
timeval ToTimeval(std::chrono::nanoseconds d) {
  auto us = std::chrono::ceil<std::chrono::microseconds>(d).count();
  if (us <= 0) us = 1;
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

void SetTimeout(int fd, int option, const timeval& tv) {
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Connects a non-blocking socket, waiting until `deadline` (none when max()).
// Returns 0 or the errno of the failure. The connection is looked for at least
// once, however little time is left.
int ConnectWithin(int fd, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  for (bool first = true;; first = false) {
    int wait_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 && !first) return ETIMEDOUT;
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) continue;  // the deadline check above ends the wait
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return errno;
    return err;
  }
}

// Simultaneous open lets a dial to a port of the local range, with nothing
// listening there, connect to itself. Nothing would ever answer on it, and the
// port stays taken from the server that should listen there.
bool ConnectedToItself(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      local.ss_family != peer.ss_family) {
    return false;
  }
  if (local.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(local);
    const auto& b = reinterpret_cast<const sockaddr_in&>(peer);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  if (local.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(peer);
    return a.sin6_port == b.sin6_port && a.sin6_scope_id == b.sin6_scope_id &&
           std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
  }
  return false;
}

std::string DialError(const std::string& what, int err) {
  return "dial " + what + ": connect: " +
         (err == ETIMEDOUT ? std::string("i/o timeout") : std::string(std::strerror(err)));
}

using Dialled = std::pair<posix::UniqueFd, Error>;

Dialled DialUnix(const std::string& path, const std::string& what, Clock::time_point deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return {posix::UniqueFd(), Error("dial " + what + ": socket path too long")};
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {posix::UniqueFd(), Error("dial " + what + ": socket: " + std::strerror(errno))};
  int err =
      ConnectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline);
  if (err != 0) return {posix::UniqueFd(), Error(DialError(what, err))};
  return {std::move(fd), Error()};
}

// The address family a TCP network name asks for; false for any other name.
bool TcpFamily(const std::string& network, int* family) {
  if (network == "tcp") {
    *family = AF_UNSPEC;
  } else if (network == "tcp4") {
    *family = AF_INET;
  } else if (network == "tcp6") {
    *family = AF_INET6;
  } else {
    return false;
  }
  return true;
}

// A socket connected to `ai`, or none with the reason in *err.
posix::UniqueFd ConnectTo(const addrinfo& ai, Clock::time_point deadline, int* err) {
  posix::UniqueFd fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    *err = errno;
    return fd;
  }
  *err = ConnectWithin(fd.get(), ai.ai_addr, ai.ai_addrlen, deadline);
  if (*err == 0 && ConnectedToItself(fd.get())) {
    // Reset, not an orderly close, which would keep the port in TIME_WAIT and
    // still in the way of a server starting on it.
    const linger reset{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    *err = ECONNREFUSED;
  }
  if (*err != 0) fd.reset();
  return fd;
}

// Looks the host up and tries its addresses one after the other until one
// connects, all within the time limit; a limit that runs out ends the tries.
Dialled DialTcp(const ConnectionSettings& s, const std::string& what, Clock::time_point deadline) {
  int family;
  if (!TcpFamily(s.network, &family)) {
    return {posix::UniqueFd(), Error("dial " + s.network + ": unknown network " + s.network)};
  }
  auto [where, split_err] = SplitHostPort(s.address);
  if (split_err) return {posix::UniqueFd(), split_err};
  if (where.host.empty()) where.host = "127.0.0.1";

  auto [list, lookup_err] = LookUpWithin(where.host, where.port, family, deadline);
  if (lookup_err) return {posix::UniqueFd(), Error("dial " + what + ": " + lookup_err.message())};
  int last_err = EADDRNOTAVAIL;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    posix::UniqueFd fd = ConnectTo(*ai, deadline, &last_err);
    if (fd) return {std::move(fd), Error()};
    if (last_err == ETIMEDOUT) break;
  }
  return {posix::UniqueFd(), Error(DialError(what, last_err))};
}

// Blocking from here on; TCP keeps the connection alive and sends at once.
Error MakeReady(int fd, bool tcp, const std::string& what) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (!tcp) return Error();
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    int err = errno;
    return Error("setsockopt " + what + ": keep-alive: " + std::strerror(err));
  }
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return Error();
}

}  // namespace

RawSocket::RawSocket(int fd, std::string description, std::chrono::nanoseconds read_timeout,
                     std::chrono::nanoseconds write_timeout)
    : fd_(fd),
      description_(std::move(description)),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout) {
  if (read_timeout.count() > 0) {
    // The kernel applies the limit to each receive: a deadline of now plus the
    // limit set before every read.
    SetTimeout(fd_, SO_RCVTIMEO, ToTimeval(read_timeout));
  }
}

RawSocket::~RawSocket() { Close(); }

std::unique_ptr<RawSocket> RawSocket::Adopt(int fd, std::string description) {
  return std::unique_ptr<RawSocket>(new RawSocket(fd, std::move(description), {}, {}));
}

std::pair<HostPort, Error> SplitHostPort(const std::string& address) {
  const std::string& a = address;
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string::npos) {
      return {HostPort(), Error("address " + a + ": missing ']' in address")};
    }
    if (close + 1 >= a.size() || a[close + 1] != ':') {
      return {HostPort(), Error("address " + a + ": missing port in address")};
    }
    return {HostPort{a.substr(1, close - 1), a.substr(close + 2)}, Error()};
  }
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) {
    return {HostPort(), Error("address " + a + ": missing port in address")};
  }
  if (a.find(':') != colon) {
    return {HostPort(), Error("address " + a + ": too many colons in address")};
  }
  return {HostPort{a.substr(0, colon), a.substr(colon + 1)}, Error()};
}

std::pair<std::unique_ptr<RawSocket>, Error> RawSocket::Dial(const ConnectionSettings& s) {
  const std::string what = s.network + " " + s.address;
  const Clock::time_point deadline =
      s.dial_timeout.count() > 0 ? Clock::now() + s.dial_timeout : Clock::time_point::max();
  const bool tcp = s.network != "unix";
  // The dialled socket is owned here until the RawSocket takes it, so that
  // every failure on the way closes it.
  auto [fd, err] = tcp ? DialTcp(s, what, deadline) : DialUnix(s.address, what, deadline);
  if (err) return {nullptr, err};
  if (Error ready = MakeReady(fd.get(), tcp, what)) return {nullptr, ready};
  return {std::unique_ptr<RawSocket>(
              new RawSocket(fd.release(), what, s.read_timeout, s.write_timeout)),
          Error()};
}

Error RawSocket::IoError(const char* op, int err) const {
  std::string text = std::string(op) + " " + description_ + ": ";
  if (err == EAGAIN || err == EWOULDBLOCK) {
    text += "i/o timeout";
  } else if (err == 0) {
    text += "connection closed by the server";
  } else {
    text += std::strerror(err);
  }
  return Error(text, Error::Kind::kBadConnection);
}

void RawSocket::SetDeadline(Clock::time_point deadline) {
  const bool lifted = deadline == Clock::time_point::max();
  if (fd_ >= 0 && lifted && deadline_ != Clock::time_point::max()) {
    // Back to the settings: their limit, or none where they set none.
    const timeval none{0, 0};
    SetTimeout(fd_, SO_RCVTIMEO, read_timeout_.count() > 0 ? ToTimeval(read_timeout_) : none);
    if (write_timeout_.count() <= 0) SetTimeout(fd_, SO_SNDTIMEO, none);
  }
  deadline_ = deadline;
}

std::pair<size_t, Error> RawSocket::RecvSome(char* buf, size_t n) {
  if (fd_ < 0) return {0, Error("invalid connection", Error::Kind::kBadConnection)};
  Clock::time_point until = deadline_;
  if (read_timeout_.count() > 0) until = std::min(until, Clock::now() + read_timeout_);
  // Whether the socket's limit is other than the settings' until this read ends.
  bool shortened = false;
  if (deadline_ != Clock::time_point::max()) {
    SetTimeout(fd_, SO_RCVTIMEO, ToTimeval(until - Clock::now()));
  }
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    const int err = errno;
    if (got >= 0 || err != EINTR || (until != Clock::time_point::max() && Clock::now() >= until)) {
      if (shortened && deadline_ == Clock::time_point::max()) {
        SetTimeout(fd_, SO_RCVTIMEO, ToTimeval(read_timeout_));
      }
      if (got > 0) return {static_cast<size_t>(got), Error()};
      if (got == 0) return {0, IoError("read", 0)};
      return {0, IoError("read", err == EINTR ? EAGAIN : err)};
    }
    // A signal ends a receive that has a time limit even under SA_RESTART; the
    // next one waits only what is left of it, so signals cannot stretch it.
    if (until != Clock::time_point::max()) {
      SetTimeout(fd_, SO_RCVTIMEO, ToTimeval(until - Clock::now()));
      shortened = true;
    }
  }
}

Error RawSocket::SendAll(std::string_view data) {
  if (fd_ < 0) return Error("invalid connection", Error::Kind::kBadConnection);
  Clock::time_point deadline = deadline_;
  if (write_timeout_.count() > 0) deadline = std::min(deadline, Clock::now() + write_timeout_);
  const bool limited = deadline != Clock::time_point::max();
  for (bool first = true; !data.empty(); first = false) {
    if (limited) {
      const auto left = deadline - Clock::now();
      if (left.count() <= 0 && !first) return IoError("write", EAGAIN);
      SetTimeout(fd_, SO_SNDTIMEO, ToTimeval(left));
    }
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoError("write", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

std::pair<bool, Error> RawSocket::Peek() {
  if (fd_ < 0) return {false, Error("invalid connection", Error::Kind::kBadConnection)};
  char byte;
  ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return {false, IoError("read", 0)};
  if (n > 0) return {true, Error()};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {false, Error()};
  return {false, IoError("read", errno)};
}

Error RawSocket::Close() {
  if (fd_ < 0) return Error();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Error("close " + description_ + ": " + std::strerror(errno));
  return Error();
}

}  // namespace db
