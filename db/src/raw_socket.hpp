// A connected stream socket (TCP or Unix) with the read and write time limits of
// the settings. Blocking I/O: each receive waits at most the read limit, each
// SendAll (one packet) at most the write limit. A limit, however small, is only
// found expired after one try: a byte already waiting is received, a packet that
// fits the send buffer is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "db/connection_settings.hpp"
#include "db/error.hpp"
#include "stream.hpp"

namespace db {

// The parts of a TCP address "host:port" or "[host]:port", the host as written
// (empty when left out).
struct HostPort {
  std::string host;
  std::string port;
};
// An error for an address without a port, with an unclosed '[', or with more
// than one colon outside brackets.
std::pair<HostPort, Error> SplitHostPort(const std::string& address);

class RawSocket final : public Stream {
 public:
  ~RawSocket() override;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  using Clock = std::chrono::steady_clock;

  // Connects to the settings' address over their network within the dial limit.
  // TCP connections get keep-alive (its failure fails the dial) and no delay. A
  // TCP connection whose local address is its peer's (a dial to an unused port of
  // the local port range can meet itself) is closed and the dial refused.
  static std::pair<std::unique_ptr<RawSocket>, Error> Dial(const ConnectionSettings& settings);
  // Wraps a connected descriptor (tests and tools); takes ownership.
  static std::unique_ptr<RawSocket> Adopt(int fd, std::string description);

  // Receives at least one and at most n bytes. The end of the stream is an error.
  std::pair<size_t, Error> RecvSome(char* buf, size_t n);
  Error SendAll(std::string_view data);
  std::pair<size_t, Error> Read(char* buf, size_t n) override { return RecvSome(buf, n); }
  Error Write(std::string_view data) override { return SendAll(data); }
  // Without blocking: whether bytes wait to be received; an error when the peer
  // has closed the stream or reset it.
  std::pair<bool, Error> Peek() override;
  bool HoldsInput() override { return false; }
  // Until lifted with Clock::time_point::max(), no receive or send waits later
  // than `deadline`, nor longer than the limit of its direction in the settings.
  void SetDeadline(Clock::time_point deadline);
  // Closes the descriptor; an error when close() fails. Idempotent.
  Error Close();
  bool closed() const { return fd_ < 0; }
  int fd() const { return fd_; }
  // "tcp 127.0.0.1:3306" or "unix /path", for messages.
  const std::string& description() const { return description_; }

 private:
  RawSocket(int fd, std::string description, std::chrono::nanoseconds read_timeout,
            std::chrono::nanoseconds write_timeout);
  Error IoError(const char* op, int err) const;

  int fd_;
  std::string description_;
  std::chrono::nanoseconds read_timeout_;
  std::chrono::nanoseconds write_timeout_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace db
