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
// A connection whose peer is neither this user nor root is closed as it is
// accepted, before a byte of it is read (trust.hpp).
//
// Threads. Two threads drive the connections, one at a time, under mu_:
//  - the serving thread, the one that runs kvt_main: Listen, Publish, Stop,
//    and the loop's Watch and Handle. It lets go of mu_ only while a service
//    runs (RunCall), the connection of that call left to it meanwhile.
//  - the stand-in (stand_in.cpp), a thread started by Publish. Once a call has
//    run kStatusStandInMs (or KVT_BUSYPASS, when shorter) it takes mu_ and
//    drives the other connections with the same Watch and Handle rounds: it
//    accepts, reads, answers status queries (with the counters as they were
//    before the call and what it counted since) and, once the call has run
//    KVT_BUSYPASS, withdraws this server's offer of each service that another
//    server offers too and answers the requests for those services "not
//    executed", so that their clients send them to another server. Whatever
//    else waits is left for the serving thread. When the call ends, the
//    serving thread offers again what was withdrawn.
// Only the stand-in's own members (sleep and wake-up) are outside mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calls/event_loop.hpp"
#include "calls/frame.hpp"
#include "calls/served_connection.hpp"
#include "calls/server_limits.hpp"
#include "calls/status.hpp"
#include "posix/thread_safety.hpp"
#include "posix/unique_fd.hpp"

namespace kvt::calls {

class RequestServer : public LoopClient {
 public:
  // loop: the loop that runs this server, asked whether to stop between calls.
  explicit RequestServer(const EventLoop& loop) : loop_(loop) {}
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;
  ~RequestServer() { StopStandIn(); }

  // Serving thread. Reads the limits, prepares the run directory and opens
  // the listening socket, not yet published. false with *err.
  bool Listen(std::string* err) EXCLUDES(mu_);
  // Serving thread. Makes the advertised services reachable through the socket
  // and starts the stand-in. false with *err when one cannot be published.
  bool Publish(std::string* err) EXCLUDES(mu_);
  // Serving thread. Withdraws the services, answers the requests already
  // received "not executed" (their clients may send them to another server),
  // sends what replies are pending for a few seconds at most, and closes every
  // connection. Safe after a failed or partial Listen.
  void Stop() EXCLUDES(mu_);

  // Serving thread, from its loop.
  void Watch(PollRound& round) override EXCLUDES(mu_);
  void Handle(const pollfd* polled, int64_t coarse_ms) override EXCLUDES(mu_);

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

  // What the stand-in counted during one call, added to the server's counters
  // (the serving thread's) when the call ends.
  struct InCallCounts {
    uint64_t refused = 0;
    std::vector<std::pair<std::string, uint64_t>> passed_on;
    void CountPassedOn(const char* svc, size_t len);
    uint64_t PassedOn(const std::string& svc) const;
  };

  // Either thread, whichever drives the connections: the one code path of
  // each action.
  // The poll set of the listening socket and the connections, in their order.
  void WatchConnections(PollRound& round) REQUIRES(mu_);
  // What the poll reported: bytes moved, connections accepted, what waits served.
  void HandleConnections(const pollfd* polled, int64_t coarse_ms) REQUIRES(mu_);
  // Accepts what waits on the listening socket.
  void AcceptAll(int64_t now_ms) REQUIRES(mu_);
  // Accepts one waiting connection whose peer may call (PeerMayCall); those of
  // somebody else are closed unread and counted. None, errno set, when nothing
  // more was accepted.
  posix::UniqueFd AcceptPeer() REQUIRES(mu_);
  bool ShedLoad(int64_t now_ms) REQUIRES(mu_);
  void AddConnection(posix::UniqueFd fd, int64_t now_ms) REQUIRES(mu_);
  // Moves what the poll reported on each connection; closes those whose client
  // left, broke the protocol, went over the memory cap or stayed idle too long.
  void Transfer(const pollfd* revents, int64_t now_ms) REQUIRES(mu_);
  void ReadRequest(ServedConnection& c, int64_t now_ms) REQUIRES(mu_);
  // Closes the connections, among those with a request waiting, whose client has gone.
  void DropDeparted() REQUIRES(mu_);
  // Takes the frame waiting on c: answers a status query, runs a request
  // (serving thread) or passes it on (the stand-in, when its service is
  // withdrawn; otherwise it stays). false if c must close.
  bool ServeOne(ServedConnection& c, int64_t now_ms) REQUIRES(mu_);
  // Answers a status query with this server's report.
  void AnswerStatus(ServedConnection& c, int64_t now_ms) REQUIRES(mu_);
  // Whether c is the connection whose call runs: nobody touches it meanwhile.
  bool InUse(const ServedConnection& c) const REQUIRES(mu_) { return &c == serving_; }
  uint64_t& Refused() REQUIRES(mu_);

  // Serving thread: runs the request's service with mu_ let go meanwhile, the
  // stand-in told of the call.
  void RunCall(ServedConnection& c, Request& req, int64_t now_ms) REQUIRES(mu_);
  // After the call: the counts joined, the services offered again.
  void EndCall() REQUIRES(mu_);

  // The stand-in (stand_in.cpp).
  void StartStandIn();
  void StopStandIn();
  void StandInMain() EXCLUDES(mu_);
  // Drives the connections while the call numbered `serial` runs; returns when it ends.
  void StandIn(uint64_t serial) REQUIRES(mu_);
  // Withdraws what another server offers; offers again what nobody else does.
  void UpdateOffers(int64_t ran_ms) REQUIRES(mu_);
  bool Withdrawn(const char* svc, size_t len) const REQUIRES(mu_);

  const EventLoop& loop_;
  posix::Mutex mu_;
  // Set by Listen, before the stand-in starts; fixed from then on.
  ServerLimits limits_{};
  int64_t coarse_lag_ms_ = 0;

  posix::UniqueFd listen_fd_ GUARDED_BY(mu_);
  // An epoll set of every connection, for the edge of its socket turning
  // writable, which comes as its client takes in a reply. The serving thread's
  // poll watches it too, so that it is woken while a client reads its answer and
  // is up by the time the next request comes, instead of being woken from idle
  // by that request (each wake-up from idle costs its waker several µs here).
  // Only a hint: nothing is read from it but the edges, and closing a
  // connection takes the connection out.
  posix::UniqueFd reply_taken_ GUARDED_BY(mu_);
  bool reply_taken_ready_ GUARDED_BY(mu_) = false;  // the last poll found it readable
  posix::UniqueFd reserve_fd_ GUARDED_BY(mu_);
  std::string socket_path_ GUARDED_BY(mu_);
  int64_t accept_paused_until_ GUARDED_BY(mu_) = 0;
  ConnectionMemory mem_ GUARDED_BY(mu_);
  // A deque: the stand-in adds connections while the serving thread holds one.
  std::deque<ServedConnection> conns_ GUARDED_BY(mu_);
  size_t next_serve_ GUARDED_BY(mu_) = 0;
  size_t watched_ GUARDED_BY(mu_) = 0;  // connections in the last poll set, the first ones
  std::vector<pollfd> departed_pfds_ GUARDED_BY(mu_);
  std::vector<size_t> departed_index_ GUARDED_BY(mu_);
  ReportLimiter accept_reports_ GUARDED_BY(mu_);
  ReportLimiter memory_reports_ GUARDED_BY(mu_);

  // The call in progress, as the stand-in sees it.
  bool in_call_ GUARDED_BY(mu_) = false;
  uint64_t call_serial_ GUARDED_BY(mu_) = 0;
  int64_t call_started_ms_ GUARDED_BY(mu_) = 0;                // coarse monotonic clock
  const ServedConnection* serving_ GUARDED_BY(mu_) = nullptr;  // whose request runs
  std::vector<std::string> offered_ GUARDED_BY(mu_);           // the services as the call started
  std::vector<std::string> withdrawn_ GUARDED_BY(mu_);         // withdrawn by the stand-in
  StatusSnapshot status_at_call_ GUARDED_BY(mu_);              // taken as the call started
  InCallCounts in_call_counts_ GUARDED_BY(mu_);
  bool passing_ GUARDED_BY(mu_) = false;  // the stand-in acts on this call
  bool offer_error_reported_ GUARDED_BY(mu_) = false;
  // When the current call started (0: none); read by the stand-in without mu_,
  // to know when to take mu_.
  std::atomic<int64_t> started_ms_{0};

  // The stand-in's own: set by StartStandIn before the thread starts.
  std::thread stand_in_;
  std::atomic<bool> stop_stand_in_{false};
  posix::UniqueFd wake_read_;  // a byte here ends the stand-in's wait
  posix::UniqueFd wake_write_;
};

}  // namespace kvt::calls
