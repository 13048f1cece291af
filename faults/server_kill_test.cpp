// heatrecsv killed with SIGKILL while clients keep calling, then started again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "harness.hpp"
#include "kvt/calls.h"
#include "testsupport/testdb.hpp"

namespace faults {
namespace {

TEST(ServerKill, CallersGetAClearErrorAndARestartedServerServesAtOnce) {
  const auto& db = testsupport::GetTestDb();
  ResetTable();
  RunDir run;
  auto server = StartServing(run, db.Dsn());

  Callers callers(4, "kill-" + std::to_string(getpid()));
  ASSERT_TRUE(callers.WaitEach(0, 20, {}, 20s)) << server->Out();

  const auto killed = std::chrono::steady_clock::now();
  server->Signal(SIGKILL);
  server->Wait();
  ASSERT_TRUE(callers.WaitEach(-1, 3, killed, 20s)) << "a caller did not notice";

  // From the shell: exit status 2 and one line that says what went wrong.
  const std::string request = "F_TAG\tshell\nF_TEMP\t1\n";
  auto r = testsupport::Run({Bin("kvtcall"), "HEATREC"}, request, run.Env(), 20s);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("kvtcall: HEATREC: ") + tpstrerror(TPENOENT) + "\n");

  // A new server takes the calls over as soon as it has advertised the service.
  server = StartServing(run, db.Dsn());
  const auto restarted = std::chrono::steady_clock::now();
  r = testsupport::Run({Bin("kvtcall"), "HEATREC"}, request, run.Env(), 20s);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(callers.WaitEach(0, 5, restarted, 20s)) << "a caller was not served again";
  callers.Stop();

  const auto rows = RowsByTag();
  for (const auto& a : callers.Answers()) {
    if (a.result == 0) {
      auto it = rows.find(a.tag);
      EXPECT_TRUE(it != rows.end() && it->second == 1) << a.tag << " was acknowledged";
      continue;
    }
    // The call the server had when it died ends with a service error, those
    // after it find nobody serving; none waits for its time limit.
    EXPECT_GE(a.at, killed) << a.tag;
    EXPECT_TRUE(a.result == TPESVCERR || a.result == TPENOENT)
        << a.tag << ": " << tpstrerror(a.result);
    EXPECT_LT(a.took, 5s) << a.tag;
  }
}

}  // namespace
}  // namespace faults
