// The serving part of a server, run by its event loop: the listening socket,
// the connections it accepts, and the requests they carry, read, served and
// answered in rounds.
//
// Each round moves what the poll reported on every connection, accepts what
// waits, then serves at most one request per connection, starting one
// connection further each round, so a busy client cannot starve the others.
// No peer can pin the server: connections idle too long are closed, the bytes
// that requests in progress hold together have a cap (server_limits.hpp), and
// at the descriptor limit the connection idle longest makes way for a new one.
//
// Used from the thread that runs kvt_main only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "calls/event_loop.hpp"
#include "calls/served_connection.hpp"
#include "calls/server_limits.hpp"
#include "posix/unique_fd.hpp"

namespace kvt::calls {

class RequestServer : public LoopClient {
 public:
  // loop: the loop that runs this server, asked whether to stop between calls.
  explicit RequestServer(const EventLoop& loop) : loop_(loop) {}
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // Reads the limits, prepares the run directory and opens the listening
  // socket, not yet published. false with *err.
  bool Listen(std::string* err);
  // Makes the advertised services reachable through the socket. false with *err
  // when one cannot be published.
  bool Publish(std::string* err);
  // Withdraws the services, answers the requests already received "not
  // executed" (their clients may send them to another server), sends what
  // replies are pending for a few seconds at most, and closes every connection.
  // Safe after a failed or partial Listen.
  void Stop();

  void Watch(PollRound& round) override;
  void Handle(const pollfd* polled, int64_t coarse_ms) override;

 private:
  // Lets a report through at once and then at most once per kReportEveryMs,
  // counting the ones held back in between.
  class ReportLimiter {
   public:
    // True when a line may be printed now; *held_back is how many were not.
    bool Allow(int64_t now_ms, unsigned long* held_back);

   private:
    int64_t next_ms_ = 0;
    unsigned long held_back_ = 0;
  };

  void AcceptAll(int64_t now_ms);
  bool ShedLoad(int64_t now_ms);
  void AddConnection(posix::UniqueFd fd, int64_t now_ms);
  // Moves what the poll reported on each connection; closes those whose client
  // left, broke the protocol, went over the memory cap or stayed idle too long.
  void Transfer(const pollfd* revents, int64_t now_ms);
  void ReadRequest(ServedConnection& c, int64_t now_ms);
  // Closes the connections, among those with a request waiting, whose client has gone.
  void DropDeparted();
  // Serves the first frame buffered on c, if it is whole; false if c must close.
  bool ServeOne(ServedConnection& c, int64_t now_ms);
  // Answers a status query with this server's report; false if c must close.
  bool AnswerStatus(ServedConnection& c);

  const EventLoop& loop_;
  posix::UniqueFd listen_fd_;
  posix::UniqueFd reserve_fd_;
  std::string socket_path_;
  int64_t accept_paused_until_ = 0;
  ServerLimits limits_{};
  ConnectionMemory mem_;
  int64_t coarse_lag_ms_ = 0;
  std::vector<ServedConnection> conns_;
  size_t next_serve_ = 0;
  std::vector<pollfd> departed_pfds_;
  std::vector<size_t> departed_index_;
  ReportLimiter accept_reports_;
  ReportLimiter memory_reports_;
};

}  // namespace kvt::calls
