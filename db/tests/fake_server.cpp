/*
 * Builds MySQL packets byte by byte and plays the server end of loopback TCP connections with
 * them. One thread accepts, and a worker thread per connection runs the script on a peer that owns
 * the socket. The packet builders return bare payloads; Write adds the four-byte header with a
 * sequence number the script picks, so a script can also send one out of order. Destroying the
 * server stops accepting and then joins the workers, after which whatever a script stored by
 * reference is final.
 */
#include "fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace db::testing {

std::string Le(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// Lengths from 251 on take the form with FC and two length bytes, since a first byte up to 250 is
// itself a length: 251 becomes FC FB 00. The argument has to stay below 65536 bytes.
std::string LenencString(std::string_view s) {
  std::string out;
  if (s.size() < 251) {
    out.push_back(static_cast<char>(s.size()));
  } else {
    out = "\xFC" + Le(s.size(), 2);
  }
  out.append(s);
  return out;
}

// Both counts go out as single bytes, which is a valid length-encoded integer up to 250. The
// payload is 7 bytes long, a size that tests write into headers by hand.
std::string OkPacket(uint64_t affected, uint64_t insert_id, uint16_t status, uint16_t warnings) {
  std::string p(1, '\0');
  p.push_back(static_cast<char>(affected));
  p.push_back(static_cast<char>(insert_id));
  p += Le(status, 2) + Le(warnings, 2);
  return p;
}

std::string ErrPacket(uint16_t code, std::string_view message) {
  return "\xFF" + Le(code, 2) + "#HY000" + std::string(message);
}

std::string EofPacket(uint16_t status) { return "\xFE" + Le(0, 2) + Le(status, 2); }

void Signal::Set() {
  {
    // The flag changes under the mutex, so a waiter cannot miss it between its check and its
    // sleep.
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Signal::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return set_; });
}

FakePeer::FakePeer(int fd) : fd_(fd) {
  timeval tv{5, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

FakePeer::~FakePeer() { Close(); }

// The descriptor is reset to -1 so that a second close, or a read or write afterwards, cannot
// touch a number the process has since reused.
void FakePeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FakePeer::Hangup() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  // The client's kernel acknowledges the end once it has queued it for the
  // client's socket; until then our side stays in FIN_WAIT1.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) break;
    if (info.tcpi_state != TCP_FIN_WAIT1 || std::chrono::steady_clock::now() >= until) break;
    ::poll(nullptr, 0, 1);
  }
  Close();
}

static bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Only `ok` vouches for the payload: when the stream ends midway, `seq` and a payload of the
// announced length are already set.
FakePeer::Packet FakePeer::Read() {
  Packet p;
  unsigned char h[4];
  if (fd_ < 0 || !ReadFull(fd_, reinterpret_cast<char*>(h), 4)) return p;
  size_t len = h[0] | (h[1] << 8) | (static_cast<size_t>(h[2]) << 16);
  p.seq = h[3];
  p.payload.resize(len);
  if (len > 0 && !ReadFull(fd_, p.payload.data(), len)) return p;
  p.ok = true;
  return p;
}

void FakePeer::WriteRaw(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // With MSG_NOSIGNAL a client that has gone is an error return; a SIGPIPE would end the whole
    // test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void FakePeer::Write(uint8_t seq, std::string_view payload) {
  WriteRaw(Le(payload.size(), 3) + std::string(1, static_cast<char>(seq)) + std::string(payload));
}

uint8_t FakePeer::WriteResultSet(uint8_t seq, const std::vector<std::string>& rows) {
  Write(seq++, "\x01");
  Write(seq++, std::string("\x03"
                           "def") +
                   std::string(20, '\0'));
  Write(seq++, EofPacket());
  for (const auto& row : rows) Write(seq++, LenencString(row));
  Write(seq++, EofPacket());
  return seq;
}

void FakePeer::SendHandshake(uint32_t caps, uint8_t version) {
  std::string p(1, static_cast<char>(version));
  p += "5.7.99-fake";
  p.push_back('\0');
  p += Le(connection_id, 4);
  p += "abcdefgh";    // scramble part 1
  p.push_back('\0');  // filler
  p += Le(caps & 0xFFFF, 2);
  p.push_back(33);  // character set
  p += Le(2, 2);    // status
  p += Le(caps >> 16, 2);
  p.push_back(21);
  p += std::string(10, '\0');
  p += "ijklmnopqrst";  // scramble part 2
  p.push_back('\0');
  p += "mysql_native_password";
  p.push_back('\0');
  Write(0, p);
}

// The handshake is number 0, the client's response 1 and the OK 2. A query starts again at 0, so
// its answer begins at 1.
bool FakePeer::Login(uint64_t max_allowed_packet) {
  SendHandshake();
  Packet r = Read();
  if (!r.ok) return false;
  response = r.payload;
  Write(2, OkPacket());
  Packet q = Read();
  if (!q.ok || q.payload != "\x03SELECT @@max_allowed_packet") return false;
  WriteResultSet(1, {std::to_string(max_allowed_packet)});
  return true;
}

FakeServer::FakeServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one, which is read back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Serve(); });
}

FakeServer::~FakeServer() {
  stop_ = true;
  // With the acceptor joined first, no worker can be added while the workers are being joined.
  acceptor_.join();
  ::close(listen_fd_);
  std::lock_guard lock(mu_);
  for (auto& t : workers_) t.join();
}

void FakeServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int index = accepted_++;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd, index] {
      FakePeer peer(fd);
      script_(peer, index);
    });
  }
}

std::string FakeServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FakeServer::Dsn(const std::string& params) const {
  std::string dsn = "user:pw@tcp(" + Address() + ")/db";
  if (!params.empty()) dsn += "?" + params;
  return dsn;
}

}  // namespace db::testing
