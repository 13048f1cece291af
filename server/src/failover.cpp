#include "failover.hpp"

#include <cstdio>
#include <string>
#include <system_error>

#include "journal.hpp"
#include "metrics.hpp"
#include "posix/escape_controls.hpp"

namespace {

using namespace std::chrono_literals;

// A database that does not answer this soon is taken for one that takes no work.
constexpr auto kAskLimit = 2s;
// Less than this left of a call's bound is too little to ask in.
constexpr auto kLeastAsk = 100ms;
// Failed calls that come one after the other share one answer of the database,
// so that a server whose database is frozen does not wait an answer per call.
constexpr auto kAnswerReuse = 1s;

void Say(journal::Priority priority, const std::string& line) {
  std::printf("%s%s\n", journal::Prefix(priority), line.c_str());
  std::fflush(stdout);
}

std::string Why(const db::Error& err) { return posix::EscapeControls(err.message()); }

db::Error WhyNoWork(const std::pair<db::NodeState, db::Error>& answer) {
  const auto& [node, err] = answer;
  return err ? err : node.TakesWork() ? db::Error() : db::Error(node.WhyNot());
}

}  // namespace

StepAside DecideStepAside(bool withdrawn, int others, bool takes_work) {
  // Alone, the server has nobody to leave the calls to.
  if (withdrawn || others <= 0) return StepAside::kStay;
  return takes_work ? StepAside::kStay : StepAside::kWithdraw;
}

bool ShowsNodeOut(const db::Error& failure) {
  switch (failure.server_errno()) {
    case 1047:  // not ready: outside the primary component, or catching up
    case 1180:  // the commit failed, as when the node left the primary component
      return true;
    default: return false;
  }
}

std::optional<std::chrono::milliseconds> AskLimit(std::chrono::steady_clock::duration bound,
                                                  std::chrono::steady_clock::duration spent) {
  if (bound.count() <= 0) return std::chrono::milliseconds(kAskLimit);
  const auto left = std::chrono::floor<std::chrono::milliseconds>(bound - spent);
  if (left < kLeastAsk) return std::nullopt;
  return std::min<std::chrono::milliseconds>(kAskLimit, left);
}

Offer DecideOffer(bool withdrawn, std::chrono::steady_clock::duration steady_for, int others) {
  if (!withdrawn) return Offer::kWait;
  if (steady_for >= kSteadyFor) return Offer::kOfferAgain;
  // Nobody else answers the callers: a failure from here beats no answer.
  if (others <= 0) return Offer::kOfferAgainAlone;
  return Offer::kWait;
}

db::Error Failover::Health(std::chrono::milliseconds limit) {
  const auto now = Clock::now();
  if (asked_ == Clock::time_point{} || now - asked_ >= kAnswerReuse) {
    health_ = WhyNoWork(db_.Node(limit));
    asked_ = Clock::now();
  }
  return health_;
}

std::optional<db::Error> Failover::BackgroundHealth() {
  std::optional<db::Error> answer;
  if (asking_.valid()) {
    if (asking_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return answer;
    const auto got = asking_.get();
    // Asked before the last withdrawal: about a state the server has left since.
    if (asking_since_ >= withdrawn_at_) {
      answer = health_ = WhyNoWork(got);
      asked_ = Clock::now();
    }
  }
  asking_since_ = Clock::now();
  try {
    asking_ = std::async(std::launch::async, [&db = db_] { return db.Node(kAskLimit); });
  } catch (const std::system_error&) {
    // No thread to spare: asked here, holding up the callers for the while.
    answer = health_ = WhyNoWork(db_.Node(kAskLimit));
    asked_ = Clock::now();
  }
  return answer;
}

void Failover::AfterFailedStore(const db::Error& failure, Clock::time_point started) {
  if (withdrawn_) return;
  auto [others, count_err] = atmi::TpOtherServers("HEATREC");
  if (count_err) others = -1;
  // Only worth asking the database when there is somebody to step aside for,
  // and only while the call is inside its bound.
  db::Error down;
  if (others > 0) {
    const auto limit = AskLimit(call_bound_, Clock::now() - started);
    down = ShowsNodeOut(failure) || !limit ? failure.WithKind(db::Error::Kind::kOther)
                                           : Health(*limit);
  }
  if (DecideStepAside(withdrawn_, others, !down) == StepAside::kStay) return;
  auto [withdrawn, err] = atmi::TpUnadvertiseShared("HEATREC");
  if (err) {
    Say(journal::Priority::kErr,
        "Database takes no work (" + Why(down) + "); HEATREC stays offered: " + err.Error());
  } else if (withdrawn) {
    withdrawn_ = true;
    withdrawn_at_ = Clock::now();
    taking_work_since_ = Clock::time_point{};
    ++metrics::Count().withdrawals;
    metrics::Count().withdrawn = true;
    Say(journal::Priority::kWarning, "Database takes no work (" + Why(down) +
                                         "): HEATREC withdrawn while another server offers it");
  } else {
    Say(journal::Priority::kWarning, "Database takes no work (" + Why(down) +
                                         "): HEATREC stays offered, no other server offers it");
  }
}

void Failover::Check() {
  if (!withdrawn_) return;
  const std::optional<db::Error> answer = BackgroundHealth();
  const auto now = Clock::now();
  // Until an answer is in, the database counts as not seen taking work.
  Clock::duration steady_for = -1s;
  if (answer && !*answer) {
    if (taking_work_since_ == Clock::time_point{}) taking_work_since_ = now;
    steady_for = now - taking_work_since_;
  } else if (answer) {
    taking_work_since_ = Clock::time_point{};
  }
  const db::Error& down = health_;
  int others = 1;
  if (steady_for < kSteadyFor) {
    auto [count, err] = atmi::TpOtherServers("HEATREC");
    others = err ? -1 : count;
  }
  const Offer offer = DecideOffer(withdrawn_, steady_for, others);
  if (offer == Offer::kWait) return;
  const std::string line =
      offer == Offer::kOfferAgain
          ? "Database takes work again: HEATREC offered again"
          : "No other server offers HEATREC: offered again, the database still takes no work (" +
                (down ? Why(down) : std::string("seen taking work only once")) + ")";
  if (atmi::ATMIError err = atmi::TpAdvertise("HEATREC", "HEATREC", service_)) {
    Say(journal::Priority::kErr, "HEATREC cannot be offered again: " + err.Error());
    return;
  }
  withdrawn_ = false;
  ++metrics::Count().offers_again;
  metrics::Count().withdrawn = false;
  Say(journal::Priority::kNotice, line);
}
