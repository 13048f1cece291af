// What heatrecsv has done since it started, counted as it happens and shown to
// whoever scrapes the metrics endpoint, in the Prometheus text exposition
// format (0.0.4).
//
// Each counter has one writer: those of calls on the thread that serves them
// and runs the loop callbacks (heatrecsv.hpp), those of the endpoint on the
// endpoint's own thread (metrics_endpoint.cpp), the database's state on the
// probe's thread (database_probe.hpp). The endpoint reads them all while they
// change, so each is an atomic that its writer adds to without a locked
// instruction: counting costs a few additions per call and no lock.
// The middleware's own counts (tpext_stats) include what its stand-in did
// during a long call, joined as the call ends.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/error.hpp"

namespace metrics {

// A counter of one writer, read by any thread.
class Tally {
 public:
  void operator++() { Add(1); }
  void Add(uint64_t n) {
    v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  Tally& operator=(uint64_t n) {
    v_.store(n, std::memory_order_relaxed);
    return *this;
  }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Why a call was answered with failure; each failed call counts under one kind.
enum class Failure {
  kBadRequest,     // F_TAG or F_TEMP missing or unreadable
  kRefused,        // the database answered the insert with an error
  kUnreachable,    // no connection to the database could carry the insert
  kNotStoredLost,  // the answer was lost and settling found no row
  kUnknown,        // the answer was lost and the outcome stays unknown
  kCount
};

// What settling a lost answer came to.
enum class Settled { kStored, kAbsent, kUnknown, kCount };

// The statuses the metrics endpoint answers with, and their order in Counters::answers.
inline constexpr std::array<int, 5> kAnswerStatus{200, 400, 404, 405, 431};
inline constexpr size_t kAnswerCount = kAnswerStatus.size();

// Durations in seconds, in cumulative buckets from 50 us (a insert on a local
// database) to 10 s (the longest a call may wait on a frozen one).
struct Histogram {
  static constexpr std::array<double, 17> kBounds{0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                                  0.005,   0.01,   0.025,   0.05,   0.1,   0.25,
                                                  0.5,     1,      2.5,     5,      10};
  // counts[i]: observations of at most kBounds[i], above the bound before it;
  // the last place: those above every bound (cumulative only when shown).
  std::array<Tally, kBounds.size() + 1> counts{};
  std::atomic<double> sum{0};

  void Observe(double seconds);
};

struct Counters {
  Tally calls;   // calls of HEATREC
  Tally stored;  // calls answered with success: the reading is stored
  std::array<Tally, static_cast<size_t>(Failure::kCount)> failures{};
  std::array<Tally, static_cast<size_t>(Settled::kCount)> settles{};
  Tally withdrawals;                   // HEATREC withdrawn because the database took no work
  Tally offers_again;                  // HEATREC offered again after a withdrawal
  std::atomic<bool> withdrawn{false};  // HEATREC is withdrawn from this server now
  Histogram insert;                    // the insert's round trip to the database
  Histogram call;                      // a call, from the service's start to its reply
  Histogram wait;                      // what a call's request waited, whole, before the call began
  // The wall-clock time of the last reading stored, in ns since the epoch; 0: none yet.
  std::atomic<int64_t> last_insert_ns{0};
  // What the last probe of the database found: 1 it answered, 0 it did not,
  // -1 no probe has ended yet.
  std::atomic<int> database_up{-1};
  // Requests to the metrics endpoint, by the status they were answered with.
  std::array<Tally, kAnswerCount> answers{};
  Tally shed;       // endpoint connections closed to make room for a new one
  Tally timed_out;  // endpoint connections closed for taking too long
};

// The counters of this process.
Counters& Count();

// The kind of a failed insert whose answer was not lost: kRefused for the
// database's own answer (it carries the server's error number), kUnreachable
// for everything that never got one (a dial, TLS or connection that failed).
Failure InsertFailure(const db::Error& err);

inline void Failed(Failure why) { ++Count().failures[static_cast<size_t>(why)]; }
inline void SettledAs(Settled how) { ++Count().settles[static_cast<size_t>(how)]; }

// Measures a duration from its construction to Done(), into `into`.
class Timer {
 public:
  explicit Timer(Histogram& into) : into_(into), start_(std::chrono::steady_clock::now()) {}
  void Done() const {
    into_.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  Histogram& into_;
  std::chrono::steady_clock::time_point start_;
};

// Measures the insert's round trip from its construction to Done().
class InsertTimer : public Timer {
 public:
  InsertTimer() : Timer(Count().insert) {}
};

// Takes the middleware's view of this server (its connections, the requests
// waiting, and each service's counters) for the endpoint to show. Runs on the
// serving thread, the only one that may ask the middleware, before each poll
// of its loop; with `count_others`, also counts the other servers that offer
// each service (a look at their sockets: once a second is enough).
void SnapshotMiddleware(bool count_others);

// The exposition of the counters, of the process, and of the middleware's
// view as last taken, as one text in the Prometheus text format 0.0.4. Any
// thread.
std::string Exposition();

// Starts the endpoint, on a thread of its own, at the address in the environment variable
// HEATREC_METRICS ("HOST:PORT", an IPv4 address or an IPv6 one in brackets;
// unset or empty: no endpoint). 0 on success; -1 after printing why the
// address is refused or cannot be listened on.
int StartEndpoint();
// Closes the endpoint and its connections; nothing when there is none.
void StopEndpoint();

}  // namespace metrics
