// Answers to the insert that never come back: the database frozen past the
// read time limit, a statement held up inside the database, and a database
// gone for longer than the settle bound. The reply tells what the table holds,
// or says that nobody can know.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "harness.hpp"
#include "kvt/calls.h"
#include "testsupport/testdb.hpp"

namespace faults {
namespace {

int Stored(const std::string& tag) {
  auto rows = RowsByTag();
  auto it = rows.find(tag);
  return it == rows.end() ? 0 : it->second;
}

std::string Unique(const std::string& what) { return what + "-" + std::to_string(getpid()); }

TEST(LostAnswer, ReadTimeoutsAgainstAFrozenDatabaseAreSettledOnceItThaws) {
  const auto& db = testsupport::GetTestDb();
  ResetTable();
  RunDir run;
  auto server = StartServing(run, db.Dsn("readTimeout=1s&settleTimeout=15s"));
  Callers callers(4, Unique("frozen"));
  ASSERT_TRUE(callers.WaitEach(0, 10, {}, 20s)) << server->Out();

  for (int round = 0; round < 3; ++round) {
    {
      FrozenDatabase frozen;
      // Longer than the read time limit: the call in flight loses its answer.
      std::this_thread::sleep_for(2500ms);
    }
    const auto thawed = std::chrono::steady_clock::now();
    ASSERT_TRUE(callers.WaitEach(0, 5, thawed, 30s)) << "no service after a thaw";
  }
  callers.Stop();
  EXPECT_TRUE(server->Running());

  const Tally t = CheckAnswersMatchRows(callers, *server, "frozen");
  EXPECT_EQ(t.unknown, 0) << "every freeze ended within the bound";
  EXPECT_GE(t.settled_stored + t.settled_absent, 1) << server->Err();
}

TEST(LostAnswer, AStatementStillRunningIsEndedBeforeTheReply) {
  const auto& db = testsupport::GetTestDb();
  ResetTable();
  RunDir run;
  auto server = StartServing(run, db.Dsn("readTimeout=1s"));
  ASSERT_EQ(CallHeatrec(Unique("first")), 0) << server->Out();

  // The insert waits for the table inside the database while its answer is lost.
  TableHold hold;
  const std::string tag = Unique("held");
  int result = -1;
  std::thread call([&] { result = CallHeatrec(tag); });
  bool seen_waiting = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !seen_waiting && std::chrono::steady_clock::now() < deadline;) {
    seen_waiting = SessionsRunning("INSERT INTO heatrec") > 0;
    if (!seen_waiting) std::this_thread::sleep_for(20ms);
  }
  call.join();
  EXPECT_TRUE(seen_waiting) << "the insert never waited for the table";
  EXPECT_EQ(result, TPESVCFAIL) << server->Out();
  EXPECT_EQ(SessionsRunning("INSERT INTO heatrec"), 0) << "the reply came before the session ended";

  // Whatever happens to the table now, the reply stays true.
  hold.Release();
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       SessionsRunning("INSERT INTO heatrec") > 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Stored(tag), 0);
  // The lines reach the output a little after the reply.
  EXPECT_TRUE(server->WaitFor("tag = " + tag + ", fmt = 21.500000\nread tcp 127.0.0.1:" +
                                  std::to_string(db.port) + ": i/o timeout\n",
                              10s))
      << server->Out();
  EXPECT_NE(server->Err().find(" settled: 0 rows found\n"), std::string::npos) << server->Err();

  const std::string next = Unique("after");
  EXPECT_EQ(CallHeatrec(next), 0) << server->Out();
  EXPECT_EQ(Stored(next), 1);
}

TEST(LostAnswer, ADatabaseGonePastTheBoundIsReportedUnknownAndTheServerServesOn) {
  const auto& db = testsupport::GetTestDb();
  ResetTable();
  RunDir run;
  auto server = StartServing(run, db.Dsn("settleTimeout=1s"));
  ASSERT_EQ(CallHeatrec(Unique("first")), 0) << server->Out();

  // A tag that tries to forge a line of its own: the line keeps it escaped.
  const std::string tag = Unique("gone") + "\nOutcome unknown, reconcile: tag = forged";
  int result = -1;
  {
    FrozenDatabase frozen;
    std::thread call([&] { result = CallHeatrec(tag); });
    // The insert is on its way to the frozen database once the tag line is out.
    EXPECT_TRUE(server->WaitFor("tag = " + Unique("gone"), 20s));
    std::this_thread::sleep_for(300ms);
    KillDatabase();
    call.join();
  }
  EXPECT_EQ(result, TPESVCFAIL);
  const std::string line = "\nOutcome unknown, reconcile: tag = " + Unique("gone") +
                           "\\0aOutcome unknown, reconcile: tag = forged, fmt = 21.500000, time = ";
  // The line reaches the output a little after the reply, in one piece.
  EXPECT_TRUE(server->WaitFor(line, 10s)) << server->Out();
  const std::string out = server->Out();
  const auto at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string rest = out.substr(at + line.size(), out.find('\n', at + 1) - at - line.size());
  EXPECT_NE(rest.find(" UTC (no answer within settleTimeout (1000 ms): dial tcp 127.0.0.1:" +
                      std::to_string(db.port) + ": connect: Connection refused)"),
            std::string::npos)
      << rest;

  db.Up();
  const std::string next = Unique("back");
  EXPECT_EQ(CallHeatrec(next), 0) << server->Out();
  EXPECT_EQ(Stored(next), 1);
  EXPECT_TRUE(server->Running());
}

}  // namespace
}  // namespace faults
