// The database stopped and started again while clients keep calling HEATREC.
#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.hpp"
#include "kvt/atmi.h"
#include "testsupport/testdb.hpp"

namespace faults {
namespace {

// The error line the server printed for the call with this tag (after its tag line).
std::string ErrorPrintedFor(const std::string& out, const std::string& tag) {
  auto at = out.find("tag = " + tag + ",");
  if (at == std::string::npos) return "";
  auto begin = out.find('\n', at);
  if (begin == std::string::npos) return "";
  auto end = out.find('\n', begin + 1);
  return out.substr(begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
}

TEST(DatabaseRestart, AnswersMatchTheRowsAndTheServerServesAgain) {
  const auto& db = testsupport::GetTestDb();
  ResetTable();
  RunDir run;
  auto server = StartServing(run, db.Dsn());
  ASSERT_TRUE(server->Running());
  const int server_pid = server->pid();

  Callers callers(4, "restart-" + std::to_string(getpid()));
  ASSERT_TRUE(callers.WaitEach(0, 20, {}, 20s)) << server->Out();

  auto down = std::chrono::steady_clock::now();
  db.Down();
  // Every caller finds the database gone before it comes back.
  EXPECT_TRUE(callers.WaitEach(-1, 3, std::chrono::steady_clock::now(), 20s));
  db.Up();
  auto up = std::chrono::steady_clock::now();
  EXPECT_TRUE(callers.WaitEach(0, 20, up, 30s)) << "the server did not serve again";
  callers.Stop();

  EXPECT_TRUE(server->Running());
  EXPECT_EQ(server->pid(), server_pid);

  const auto rows = RowsByTag();
  const std::string out = server->Out();
  int ok = 0, refused = 0, unknown = 0, unknown_stored = 0;
  for (const auto& a : callers.Answers()) {
    auto it = rows.find(a.tag);
    const int stored = it == rows.end() ? 0 : it->second;
    // The server stays up, so every answer is the service's own: success or TPFAIL.
    ASSERT_TRUE(a.result == 0 || a.result == TPESVCFAIL) << a.tag << ": " << tpstrerror(a.result);
    if (a.result == 0) {
      ++ok;
      EXPECT_EQ(stored, 1) << a.tag << " was acknowledged";
      continue;
    }
    EXPECT_GE(a.at, down) << a.tag << " failed while the database was up";
    const std::string error = ErrorPrintedFor(out, a.tag);
    if (error.rfind("read ", 0) == 0) {
      // The insert went out and its answer was lost when the database went
      // down: it may have been carried out, and it is never run a second time.
      ++unknown;
      unknown_stored += stored;
      EXPECT_LE(stored, 1) << a.tag << ": " << error;
    } else {
      ++refused;
      EXPECT_EQ(stored, 0) << a.tag << " was answered with failure: " << error;
    }
  }
  // Nothing else reached the table: every row belongs to an answered call.
  int total_rows = 0;
  for (const auto& [tag, n] : rows) total_rows += n;
  EXPECT_EQ(total_rows, ok + unknown_stored);
  EXPECT_GT(refused, 0);
  // One insert at most is in flight when the database goes down.
  EXPECT_LE(unknown, 1);
}

}  // namespace
}  // namespace faults
