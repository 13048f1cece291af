// A loopback TCP proxy in front of the test database that can cut the
// connections passing through it: all of them at once, or one in the middle
// of a packet in either direction.
//
// heatrecsv also dials on a thread of its own to see whether the database
// answers (at start and every few seconds, a connection whose only command is
// "DO 1" after the setup): the proxy tells those connections apart, so that they are neither
// counted as the server's dials nor take a cut meant for the service's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace faults {

class CutProxy {
 public:
  // Listens on 127.0.0.1 (a free port) and forwards to 127.0.0.1:target_port.
  explicit CutProxy(int target_port);
  ~CutProxy();
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  int port() const { return port_; }
  // Connections accepted so far, the health probe's included.
  int accepted() const { return accepted_; }
  // Connections whose first command after the setup every connection does is
  // other than the health probe's: the dials of the service. A connection is
  // counted before that command goes on, so a call's dials are counted by the
  // time its reply comes.
  int dials() const { return dials_; }

  // Closes every open connection, both sides, and returns once they are closed.
  void CutAll();
  // The next bytes from the database that answer a command `command` are cut
  // after `keep` of them: those are passed on, then the connection is closed.
  void CutNextAnswer(uint8_t command, size_t keep);
  // The next command packet (sequence 0) from the client whose command byte is
  // `command` is passed on up to half of its payload, then the connection is
  // closed. With `every`, each such packet from now on, until Heal.
  void CutCommand(uint8_t command, bool every = false);
  void Heal();

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    std::string from_client;  // bytes of a client packet not yet complete
    bool counted = false;     // its first command after the setup seen
    int last_command = -1;    // the command byte of the client's last command
  };

  void Loop();
  void Close(Pair& p);
  // Passes on the client's complete packets; false when the pair was cut.
  bool ForwardClient(Pair& p);

  int listen_fd_ = -1;
  int port_ = 0;
  int target_port_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> dials_{0};

  std::mutex mu_;
  std::condition_variable done_;
  bool cut_all_ = false;     // asked, not yet done
  size_t answer_keep_ = 0;   // 0: no answer cut armed
  int answer_command_ = -1;  // the command whose answer is cut
  int command_ = -1;         // -1: no command cut armed
  bool every_ = false;
  std::vector<Pair> pairs_;  // touched by the proxy thread only
  std::thread thread_;
};

}  // namespace faults
