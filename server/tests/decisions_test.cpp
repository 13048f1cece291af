// The server's decisions without the runtime, a database or a cluster: when to
// step aside, when to offer HEATREC again, and what a settled reading answers.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "failover.hpp"
#include "heatrec_service.hpp"

namespace {

using namespace std::chrono_literals;

// Withdrawing takes three things: HEATREC is still offered here, at least one other server is
// known, and the database takes no work. Each row after the first two breaks one of them.
TEST(DecisionsTest, StepAsideOnlyForAnotherServerAndOnlyWhenTheDatabaseTakesNoWork) {
  struct Case {
    const char* name;
    bool withdrawn;
    // -1 stands for a count that could not be had; here it leads to the same answer as 0.
    int others;
    bool takes_work;
    StepAside want;
  };
  const std::vector<Case> cases = {
      {"node out, two others", false, 2, false, StepAside::kWithdraw},
      {"node out, one other", false, 1, false, StepAside::kWithdraw},
      {"node fine: the failure was the call's own", false, 1, true, StepAside::kStay},
      {"node out, the last server", false, 0, false, StepAside::kStay},
      {"node out, others unknown", false, -1, false, StepAside::kStay},
      {"already withdrawn", true, 2, false, StepAside::kStay},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideStepAside(c.withdrawn, c.others, c.takes_work), c.want) << c.name;
  }
  // The failures that show the node out without asking it.
  struct Failure {
    db::Error err;
    bool out;
  };
  // The numbers 1047 and 1180 show the node out, also when AnswerLost wraps the server's error.
  // 1062 and 1213 concern the statement alone, and the timeout carries no server number.
  const std::vector<Failure> failures = {
      {db::Error::Server(1047, "08S01", "Error 1047: WSREP has not yet prepared node"), true},
      {db::Error::Server(1180, "HY000", "Error 1180: Not connected to Primary Component"), true},
      {db::Error::AnswerLost(db::Error::Server(1180, "HY000", "Error 1180: x"), 9, {}), true},
      {db::Error::Server(1062, "23000", "Error 1062: Duplicate entry"), false},
      {db::Error::Server(1213, "40001", "Error 1213: Deadlock found"), false},
      {db::Error::AnswerLost("read tcp 10.0.0.2:3306: i/o timeout", 9, {}), false},
      // The text alone proves nothing: only the server's number counts.
      {db::Error("Error 1047: WSREP has not yet prepared node"), false},
  };
  for (const Failure& f : failures) EXPECT_EQ(ShowsNodeOut(f.err), f.out) << f.err.message();
}

// Asking whether the database takes work never makes a call outlast its
// bound; with too little left, the failed store is the answer.
TEST(DecisionsTest, TheDatabaseIsAskedOnlyWithinWhatIsLeftOfTheCall) {
  using std::chrono::milliseconds;
  // The expected limit is what is left of the bound, at most 2 s, and nothing below 100 ms: 4 s
  // less 2500 ms leaves 1500 ms; 3900 ms spent leaves exactly 100 ms, which is still enough to
  // ask; 3950 ms leaves 50 ms, which is not. A bound of 0 means no bound, so even 40 s spent takes
  // nothing off the 2 s.
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration bound, spent;
    std::optional<milliseconds> want;
  } cases[] = {
      {"no bound", 0s, 40s, 2000ms},
      {"a quick failure", 4s, 50ms, 2000ms},
      {"a read timed out, settled at once", 4s, 2500ms, 1500ms},
      {"read and settle used it all", 4s, 4s, std::nullopt},
      {"past the bound", 4s, 5s, std::nullopt},
      {"a tenth of a second left", 4s, 3900ms, 100ms},
      {"less than that", 4s, 3950ms, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(AskLimit(c.bound, c.spent), c.want) << c.name;
}

TEST(DecisionsTest, OfferAgainOnceTheDatabaseTookWorkTwiceApartOrNobodyElseServes) {
  // A negative time stands for a database that takes no work now; 0s already means that it was
  // seen taking work once.
  const std::chrono::steady_clock::duration not_now = -1s;
  struct Case {
    const char* name;
    bool withdrawn;
    std::chrono::steady_clock::duration steady_for;
    int others;
    Offer want;
  };
  // An unknown count (-1) is treated as nobody else serving, while in the step-aside decision it
  // keeps the service offered: in both, doubt about the others ends with HEATREC offered.
  // kOfferAgainAlone is expected only while the database still takes no work; with work seen for 2
  // s and no other server the answer is the plain kOfferAgain.
  const std::vector<Case> cases = {
      {"offered: nothing to do", false, 5s, 1, Offer::kWait},
      // A thawed node answers before it learns it was evicted: once is not enough.
      {"seen taking work for the first time", true, 0s, 1, Offer::kWait},
      {"seen again too soon", true, 500ms, 1, Offer::kWait},
      {"seen again a period later", true, kSteadyFor, 1, Offer::kOfferAgain},
      {"still no work", true, not_now, 2, Offer::kWait},
      {"still no work, nobody else serves", true, not_now, 0, Offer::kOfferAgainAlone},
      {"still no work, others unknown", true, not_now, -1, Offer::kOfferAgainAlone},
      {"takes work and nobody else serves", true, 2s, 0, Offer::kOfferAgain},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideOffer(c.withdrawn, c.steady_for, c.others), c.want) << c.name;
  }
}

TEST(DecisionsTest, ASettledReadingAnswersWhatTheTableHolds) {
  const db::Error gone("no answer within settleTimeout (3000 ms): dial tcp: i/o timeout");
  struct Case {
    const char* name;
    uint64_t rows;
    db::Error err;
    Settled settled;
    Reply reply;
  };
  // The last two cases both have 0 rows and answer TPFAIL. The error alone turns absent into
  // unknown, and the second value of the reply alone carries that difference to the caller.
  const std::vector<Case> cases = {
      {"found", 1, db::Error(), Settled::kStored, {TPSUCCESS, 0}},
      {"not found", 0, db::Error(), Settled::kAbsent, {TPFAIL, 0}},
      {"nobody could tell", 0, gone, Settled::kUnknown, {TPFAIL, kOutcomeUnknown}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JudgeSettle(c.rows, c.err), c.settled);
    EXPECT_EQ(ReplyFor(c.settled), c.reply);
  }
  EXPECT_NE(kOutcomeUnknown, 0) << "a caller tells it from a definite failure by the rcode";
}

}  // namespace
