// The database frozen (stopped, not gone) while clients with a short time
// limit keep calling HEATREC: the server waits on the one insert it started,
// the other calls queue up and their callers give up. Those calls must never
// be carried out once the database moves again.
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace faults
