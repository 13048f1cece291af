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
// A call that runs past KVT_BUSYPASS holds up every request behind it. While
// it runs, a watchdog thread withdraws this server's offer of each service
// that another server offers too, and answers the requests for those services
// that wait here, on kept connections or new ones, "not executed", so that
// their clients send them to another server; requests for a service no other
// server offers wait as before, until one does. When the call ends, the
// services are offered again. The connections are shared with the
// watchdog under one lock, which the serving thread lets go only while a
// service runs.
//
// Status queries (status.hpp) that come while any call runs past
// kStatusStandInMs (busy_pass.cpp), or past KVT_BUSYPASS when that is
// shorter, are answered by the watchdog as well, with the counters as they were
// before the call; it runs also when KVT_BUSYPASS is 0, which only stops the
// passing on.
//
// Used from the thread that runs kvt_main, and from its own watchdog.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calls/event_loop.hpp"
#include "calls/frame.hpp"
#include "calls/served_connection.hpp"
#include "calls/server_limits.hpp"
#include "calls/status.hpp"
#include "posix/unique_fd.hpp"

namespace kvt::calls {

class RequestServer : public LoopClient {
 public:
  // loop: the loop that runs this server, asked whether to stop between calls.
  explicit RequestServer(const EventLoop& loop) : loop_(loop) {}
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;
  ~RequestServer() { StopWatchdog(); }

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

  // Accepts one waiting connection whose peer may call (PeerMayCall); those of
  // somebody else are closed unread and counted in *refused. None, errno set,
  // when nothing more was accepted.
  posix::UniqueFd AcceptPeer(uint64_t* refused);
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
  // The same from the watchdog while a call runs, with mu_ held.
  bool AnswerStatusInCall(ServedConnection& c, int64_t now_ms);
  // Runs the request's service with mu_ (held by the caller) let go meanwhile,
  // the watchdog told of the call.
  void RunCall(ServedConnection& c, Request& req, int64_t now_ms);

  // The watchdog (busy_pass.cpp), started by Publish.
  void StartWatchdog();
  void StopWatchdog();
  void WatchdogMain();
  // Answers status queries, and past the bound passes requests on, while the
  // call numbered `serial` runs; returns when it ends.
  void PassOnDuring(uint64_t serial, std::unique_lock<std::mutex>& lock);
  // Withdraws what another server offers; offers again what nobody else does.
  void UpdateOffers(int64_t ran_ms);
  // Accepts new connections into arrived_; false when accepting fails for now.
  bool AcceptArrivals(int64_t now_ms);
  // Reads what arrived on c and answers a status query, or a request that may
  // go elsewhere.
  void PassOnFrom(ServedConnection& c, int64_t now_ms);
  bool Withdrawn(const char* svc, size_t len) const;
  // After the call: services offered again, arrivals joined to the rest.
  void EndCall();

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

  // Guards the connections, their memory and what follows while a call runs.
  std::mutex mu_;
  bool in_call_ = false;
  uint64_t call_serial_ = 0;
  int64_t call_started_ms_ = 0;                // coarse monotonic clock
  const ServedConnection* serving_ = nullptr;  // whose request runs: the watchdog leaves it alone
  std::vector<std::string> offered_;           // the services as the call started
  std::vector<std::string> withdrawn_;         // withdrawn by the watchdog during this call
  std::vector<ServedConnection> arrived_;      // accepted by the watchdog during this call
  StatusSnapshot status_at_call_;              // taken as the call started
  bool passing_ = false;                       // the watchdog acts on this call
  // What the watchdog counted during this call, added to the server's counters
  // when it ends (they are the serving thread's).
  struct InCallCounts {
    uint64_t refused = 0;
    std::vector<std::pair<std::string, uint64_t>> passed_on;
    void CountPassedOn(const char* svc, size_t len) {
      for (auto& [name, n] : passed_on) {
        if (name.size() == len && name.compare(0, len, svc, len) == 0) {
          ++n;
          return;
        }
      }
      passed_on.emplace_back(std::string(svc, len), 1);
    }
    uint64_t PassedOn(const std::string& svc) const {
      for (const auto& [name, n] : passed_on) {
        if (name == svc) return n;
      }
      return 0;
    }
    void Clear() {
      refused = 0;
      passed_on.clear();
    }
  };
  InCallCounts in_call_counts_;
  bool offer_error_reported_ = false;
  // When the current call started (0: none); read by the watchdog without mu_.
  std::atomic<int64_t> started_ms_{0};

  std::thread watchdog_;
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
  bool stop_watchdog_ = false;  // under sleep_mu_
  posix::UniqueFd wake_read_;   // a byte here ends the watchdog's wait
  posix::UniqueFd wake_write_;
};

}  // namespace kvt::calls
