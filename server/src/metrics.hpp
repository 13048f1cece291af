// What heatrecsv has done since it started, counted as it happens and shown to
// whoever scrapes the metrics endpoint, in the Prometheus text exposition
// format (0.0.4).
//
// Every counter is counted and read on the serving thread, the one that serves
// calls and runs the loop callbacks (heatrecsv.hpp; the process's other threads
// count nothing here), so they are plain integers: counting costs a few
// additions per call and no lock. The middleware's own counts (tpext_stats)
// include what its stand-in did during a long call, joined as the call ends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/error.hpp"

namespace metrics {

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

// The round trip of the insert, in seconds, in cumulative buckets.
struct Histogram {
  static constexpr std::array<double, 14> kBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                  0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  // counts[i]: observations of at most kBounds[i] (cumulative only when shown).
  std::array<uint64_t, kBounds.size()> counts{};
  uint64_t count = 0;
  double sum = 0;

  void Observe(double seconds);
};

struct Counters {
  uint64_t calls = 0;   // calls of HEATREC
  uint64_t stored = 0;  // calls answered with success: the reading is stored
  std::array<uint64_t, static_cast<size_t>(Failure::kCount)> failures{};
  std::array<uint64_t, static_cast<size_t>(Settled::kCount)> settles{};
  uint64_t withdrawals = 0;   // HEATREC withdrawn because the database took no work
  uint64_t offers_again = 0;  // HEATREC offered again after a withdrawal
  bool withdrawn = false;     // HEATREC is withdrawn from this server now
  Histogram insert;           // the insert's round trip to the database
  // Requests to the metrics endpoint, by the status they were answered with.
  std::array<uint64_t, kAnswerCount> answers{};
  uint64_t shed = 0;       // endpoint connections closed to make room for a new one
  uint64_t timed_out = 0;  // endpoint connections closed for taking too long
};

// The counters of this process.
Counters& Count();

// The kind of a failed insert whose answer was not lost: kRefused for the
// database's own answer (it carries the server's error number), kUnreachable
// for everything that never got one (a dial, TLS or connection that failed).
Failure InsertFailure(const db::Error& err);

inline void Failed(Failure why) { ++Count().failures[static_cast<size_t>(why)]; }
inline void SettledAs(Settled how) { ++Count().settles[static_cast<size_t>(how)]; }

// Measures the insert's round trip from its construction to Done().
class InsertTimer {
 public:
  InsertTimer() : start_(std::chrono::steady_clock::now()) {}
  void Done() const {
    Count().insert.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// The exposition of the counters, and of the middleware's own view of this
// server's services, as one text in the Prometheus text format 0.0.4.
std::string Exposition();

// Starts the endpoint at the address in the environment variable
// HEATREC_METRICS ("HOST:PORT", an IPv4 address or an IPv6 one in brackets;
// unset or empty: no endpoint). 0 on success; -1 after printing why the
// address is refused or cannot be listened on.
int StartEndpoint();
// Closes the endpoint and its connections; nothing when there is none.
void StopEndpoint();

}  // namespace metrics
