// A scripted stand-in for a MySQL server on a loopback port, for what a real
// server never sends and for capturing the exact bytes the client writes. Each
// accepted connection runs the script on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace db::testing {

// Capabilities of a 4.1 server with TLS: protocol 41, secure connection, SSL, plugin auth.
inline constexpr uint32_t kServerCaps = 0x200 | 0x8000 | 0x800 | 0x2000 | 0x4 | 0x1;

std::string Le(uint64_t v, int bytes);
std::string OkPacket(uint64_t affected = 0, uint64_t insert_id = 0, uint16_t status = 2,
                     uint16_t warnings = 0);
std::string ErrPacket(uint16_t code, std::string_view message);
std::string EofPacket(uint16_t status = 2);
std::string LenencString(std::string_view s);

// A point that one thread reaches and another waits for: set once, waited for
// with a bound, so that a test waits for the event itself and never for a guess
// of how long it takes.
class Signal {
 public:
  void Set();
  // Whether it was set, at the latest `limit` from now.
  bool WaitFor(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class FakePeer {
 public:
  struct Packet {
    bool ok = false;  // false: the client closed the stream or went quiet for 5 s
    uint8_t seq = 0;
    std::string payload;
  };

  explicit FakePeer(int fd);
  ~FakePeer();

  Packet Read();
  void Write(uint8_t seq, std::string_view payload);
  void WriteRaw(std::string_view bytes);
  // Sends the rows of a text result set (one column), numbering from `seq`.
  // Returns the next sequence number.
  uint8_t WriteResultSet(uint8_t seq, const std::vector<std::string>& rows);
  void Close();
  // Ends the stream and returns once the client's side has received the end
  // (or after 5 s), so that the client finds the connection closed from then on.
  void Hangup();

  // The handshake packet of a 4.1 server with a 20-byte scramble.
  void SendHandshake(uint32_t caps = kServerCaps, uint8_t version = 10);
  // Handshake, read the response (kept in `response`), OK, then the packet
  // limit query answered with `max_allowed_packet`.
  bool Login(uint64_t max_allowed_packet = 16777216);

  std::string response;
  uint32_t connection_id = 7;  // sent in the handshake
  int fd() const { return fd_; }

 private:
  int fd_;
};

class FakeServer {
 public:
  using Script = std::function<void(FakePeer& peer, int index)>;

  explicit FakeServer(Script script);
  ~FakeServer();

  int port() const { return port_; }
  std::string Address() const;
  // "user:pw@tcp(127.0.0.1:PORT)/db" and "?params" when given.
  std::string Dsn(const std::string& params = "") const;
  int connections() const { return accepted_; }

 private:
  void Serve();

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

}  // namespace db::testing
