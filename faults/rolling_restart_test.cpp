// Two servers of HEATREC restarted one after the other, as the package's
// upgrade does, while clients keep calling: every call succeeds and leaves
// its one row, so a rolling restart loses nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "harness.hpp"
#include "kvt/calls.h"
#include "testsupport/testdb.hpp"

namespace faults {
namespace {

TEST(RollingRestart, ServersRestartedOneAfterTheOtherLoseNoCall) {
  const auto& db = testsupport::GetTestDb();
  ResetTable();
  RunDir run;
  std::unique_ptr<testsupport::Child> servers[] = {StartServing(run, db.Dsn()),
                                                   StartServing(run, db.Dsn())};
  // New connections for each call, so that the calls spread over both.
  Callers callers(4, "rolling-" + std::to_string(getpid()), kCallLimitSecs,
                  /*fresh_connections=*/true);
  ASSERT_TRUE(callers.WaitEach(0, 50, {}, 20s));
  // While one is stopped, the other serves the calls for a while.
  std::vector<
      std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>>
      alone;
  for (auto& server : servers) {
    const auto stopping = std::chrono::steady_clock::now();
    server->Signal(SIGTERM);
    const auto stopped = server->Wait(30s);
    EXPECT_EQ(stopped.exit_status, 0) << stopped.out << stopped.err;
    EXPECT_NE(stopped.out.find("Server shutting down...\n"), std::string::npos);
    ASSERT_TRUE(callers.WaitEach(0, 50, std::chrono::steady_clock::now(), 20s));
    server = StartServing(run, db.Dsn());
    alone.emplace_back(stopping, std::chrono::steady_clock::now());
    ASSERT_TRUE(callers.WaitEach(0, 50, std::chrono::steady_clock::now(), 20s));
  }
  callers.Stop();

  const auto rows = RowsByTag();
  int calls = 0;
  for (const auto& a : callers.Answers()) {
    ++calls;
    EXPECT_EQ(a.result, 0) << a.tag << ": " << tpstrerror(a.result);
    const auto it = rows.find(a.tag);
    EXPECT_TRUE(it != rows.end() && it->second == 1) << a.tag;
  }
  EXPECT_EQ(rows.size(), static_cast<size_t>(calls)) << "rows without a call";
  for (const auto& [from, to] : alone) {
    int served = 0;
    for (const auto& a : callers.Answers()) served += a.at >= from && a.at < to && a.result == 0;
    EXPECT_GE(served, 4 * 50) << "calls while one server was stopped";
  }
}

}  // namespace
}  // namespace faults
