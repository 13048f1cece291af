// The database frozen (stopped, not gone) while clients with a short time
// limit keep calling HEATREC: the server waits on the one insert it started,
// the other calls queue up and their callers give up. Those calls must never
// be carried out once the database moves again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "harness.hpp"
#include "kvt/calls.h"
#include "testsupport/testdb.hpp"

namespace faults {
namespace {

TEST(FrozenDatabase, CallsWhoseCallersGaveUpBeforeTheyStartedAreNeverStored) {
  const auto& db = testsupport::GetTestDb();
  ResetTable();
  RunDir run;
  auto server = StartServing(run, db.Dsn());
  ASSERT_TRUE(server->Running());

  Callers callers(4, "frozen-" + std::to_string(getpid()), /*limit_secs=*/1);
  ASSERT_TRUE(callers.WaitEach(0, 10, {}, 20s)) << server->Out();

  FrozenDatabase frozen;
  // Every caller gives up a few times while the server waits on the database.
  EXPECT_TRUE(callers.WaitEach(-1, 3, std::chrono::steady_clock::now(), 20s));
  // The server prints each request as it starts it: this is all it started
  // before the database moved again.
  const std::string started_while_frozen = server->Out();
  frozen.Thaw();
  const auto thawed = std::chrono::steady_clock::now();
  EXPECT_TRUE(callers.WaitEach(0, 10, thawed, 30s)) << "the server did not serve again";
  callers.Stop();
  EXPECT_TRUE(server->Running());

  const auto rows = RowsByTag();
  int given_up = 0;
  for (const auto& a : callers.Answers()) {
    auto it = rows.find(a.tag);
    const int stored = it == rows.end() ? 0 : it->second;
    if (a.result == 0) {
      EXPECT_EQ(stored, 1) << a.tag << " was acknowledged";
    } else if (a.result == TPETIME && a.at < thawed &&
               started_while_frozen.find("tag = " + a.tag + ",") == std::string::npos) {
      // Its caller gave up before the server had started it.
      ++given_up;
      EXPECT_EQ(stored, 0) << a.tag << " was carried out after its caller had given up";
    }
  }
  EXPECT_GE(given_up, 6);
}

// Two servers share HEATREC and the database freezes under a call: the call
// ends within readTimeout + settleTimeout (and the margin of a loaded machine),
// the server having stepped aside on the way without asking the database past
// that bound.
TEST(FrozenDatabase, AFailedStoreEndsWithinReadAndSettleTimeout) {
  const auto& db = testsupport::GetTestDb();
  ResetTable();
  RunDir run;
  const std::string dsn = db.Dsn("readTimeout=1s&settleTimeout=1s");
  auto first = StartServing(run, dsn);
  auto second = StartServing(run, dsn);
  ASSERT_EQ(CallHeatrec("frozen-bound-warm-" + std::to_string(getpid())), 0) << first->Out();

  std::chrono::steady_clock::duration took{};
  long rcode = 0;
  int result = -1;
  {
    FrozenDatabase frozen;
    const auto start = std::chrono::steady_clock::now();
    result = CallHeatrec("frozen-bound-" + std::to_string(getpid()), kCallLimitSecs, &rcode);
    took = std::chrono::steady_clock::now() - start;
  }
  EXPECT_EQ(result, TPESVCFAIL);
  EXPECT_EQ(rcode, 1) << "outcome unknown";
  EXPECT_LT(took, 2s + 700ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms\n"
                              << first->Out() << second->Out();
  // The line reaches the output a little after the reply.
  const std::string withdrawn = "): HEATREC withdrawn while another server offers it";
  std::string out;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       (out = first->Out() + second->Out()).find(withdrawn) == std::string::npos &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(out.find(withdrawn), std::string::npos) << out;
}

}  // namespace
}  // namespace faults
