// A server whose database takes no work leaves the calls of HEATREC to the
// other servers that offer it, while there are any, and takes them again once
// its database really does. The last server that offers HEATREC never
// withdraws: it goes on answering, with failure, as a lone server does.
//
// "Takes work": a database that is no cluster node when it runs "DO 1"; a
// cluster node when it is also ready, in the primary component and synced.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "atmi/atmisrv.hpp"
#include "db/database.hpp"

// ---- The decisions, as functions of what they are given -----------------------

enum class StepAside { kStay, kWithdraw };
// After a call that could not store its reading. `others`: how many other
// servers offer HEATREC (-1 when that is unknown); `takes_work`: what the
// database said when asked, which only matters when there are others.
StepAside DecideStepAside(bool withdrawn, int others, bool takes_work);

// Whether the error a store failed with shows by itself that the node takes no
// work: a thawed node answers a plain question for a moment before it learns
// that it was evicted, but not a commit.
bool ShowsNodeOut(const db::Error& failure);

// How long the database may be asked whether it takes work, after a store
// that has taken `spent` of a call bounded by `bound` (readTimeout +
// settleTimeout; zero: no bound): at most 2 s, and no longer than what is left
// of the bound, so that asking never makes the call outlast it. Nothing when
// too little is left to ask: the failed store, which used the whole bound
// without an answer, is then the answer.
std::optional<std::chrono::milliseconds> AskLimit(std::chrono::steady_clock::duration bound,
                                                  std::chrono::steady_clock::duration spent);

enum class Offer { kWait, kOfferAgain, kOfferAgainAlone };
// Seen so many times apart, a node that takes work is not one that answers for
// a moment after a freeze before it learns that it was evicted.
inline constexpr std::chrono::milliseconds kSteadyFor{900};
// The periodic look while withdrawn. `steady_for`: how long the database has
// been seen taking work without a break, from the first of those looks (zero
// at the first; negative when it takes no work now).
Offer DecideOffer(bool withdrawn, std::chrono::steady_clock::duration steady_for, int others);

// ---- The policy, over the middleware and the database -------------------------

class Failover {
 public:
  using Clock = std::chrono::steady_clock;

  // `service` is what HEATREC is offered again with; `call_bound` what a call
  // may take at most (readTimeout + settleTimeout; zero: no bound).
  Failover(db::Database& db, atmi::TPServiceFunction service,
           std::chrono::steady_clock::duration call_bound)
      : db_(db), service_(std::move(service)), call_bound_(call_bound) {}
  Failover(const Failover&) = delete;
  Failover& operator=(const Failover&) = delete;

  // After a call that could not store its reading, because of `failure`, the
  // store having begun at `started`: when another server offers HEATREC and
  // the database takes no work, withdraws HEATREC from this server. A failure
  // that shows the node out (not ready, or left the primary component at
  // commit) says so itself; for any other the database is asked, within what
  // AskLimit leaves, or the failure stands as the answer when nothing is left.
  // Each change is told on standard output.
  void AfterFailedStore(const db::Error& failure, Clock::time_point started);
  // The periodic callback: while HEATREC is withdrawn, offers it again once the
  // database has been seen taking work twice, kSteadyFor apart, or at once when
  // no other server offers it any more. The database is asked on a thread of
  // its own, each look taking in the answer to the question the previous one
  // asked: a node slow to answer must not hold the serving thread, as the
  // callers that reach this server on a kept connection are passed on to the
  // other servers only when it turns to them.
  void Check();

 private:
  // Null when the database takes work, else why not, asked within `limit`. An
  // answer of the last second is used again.
  db::Error Health(std::chrono::milliseconds limit);
  // The answer of the question asked in the background since the last
  // withdrawal, once it is in; the next question is asked then.
  std::optional<db::Error> BackgroundHealth();

  db::Database& db_;
  const atmi::TPServiceFunction service_;
  const Clock::duration call_bound_;
  bool withdrawn_ = false;
  Clock::time_point asked_{};
  db::Error health_;
  Clock::time_point taking_work_since_{};  // epoch: not seen taking work since the last no
  Clock::time_point withdrawn_at_{};
  std::future<std::pair<db::NodeState, db::Error>> asking_;
  Clock::time_point asking_since_{};
};
