// The database goes away while clients keep calling HEATREC: stopped, or killed
// outright, and then started again. Every answer must tell what the table holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>

#include "harness.hpp"
#include "kvt/calls.h"
#include "testsupport/testdb.hpp"

namespace faults {
namespace {

// Whether the server shows, after the first `out_from` and `err_from` bytes of
// its output and error output, that it felt the database go: a failed call, or
// a broken connection in the client's log (a lost answer is only printed once
// it is settled, and that waits for the database).
bool FeltTheFault(testsupport::Child& server, size_t out_from, size_t err_from,
                  std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline;) {
    const std::string out = server.Out();
    const std::string after = out.size() > out_from ? out.substr(out_from) : "";
    for (const char* sign : {"dial ", "read ", "driver: bad connection"}) {
      if (after.find(sign) != std::string::npos) return true;
    }
    if (server.Err().find("[mysql] ", err_from) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(DatabaseRestart, EveryAnswerMatchesTheTableAndTheServerServesAgain) {
  const auto& db = testsupport::GetTestDb();
  struct Case {
    const char* name;
    std::function<void()> take_down;
  } cases[] = {
      {"stopped", [&] { db.Down(); }},
      {"killed", [] { KillDatabase(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetTable();
    RunDir run;
    // The bound outlasts the database's absence, so that every lost answer is
    // settled, and stays below the callers' own time limit.
    auto server = StartServing(run, db.Dsn("settleTimeout=15s"));
    ASSERT_TRUE(server->Running());
    const int server_pid = server->pid();

    Callers callers(4, std::string(c.name) + "-" + std::to_string(getpid()));
    ASSERT_TRUE(callers.WaitEach(0, 20, {}, 20s)) << server->Out();

    const size_t printed = server->Out().size();
    const size_t logged = server->Err().size();
    const auto down = std::chrono::steady_clock::now();
    c.take_down();
    EXPECT_TRUE(FeltTheFault(*server, printed, logged, 20s)) << server->Out().substr(printed);
    db.Up();
    const auto up = std::chrono::steady_clock::now();
    EXPECT_TRUE(callers.WaitEach(0, 20, up, 40s)) << "the server did not serve again";
    callers.Stop();

    EXPECT_TRUE(server->Running());
    EXPECT_EQ(server->pid(), server_pid);
    for (const auto& a : callers.Answers()) {
      // The server stays up, so every answer is the service's own.
      ASSERT_TRUE(a.result == 0 || a.result == TPESVCFAIL) << a.tag << ": " << tpstrerror(a.result);
      if (a.result != 0) {
        EXPECT_GE(a.at, down) << a.tag << " failed while the database was up";
      }
    }
    const Tally t = CheckAnswersMatchRows(callers, *server, c.name);
    EXPECT_EQ(t.unknown, 0) << "the database came back within the bound\n" << server->Err();
    EXPECT_EQ(t.rows, t.successes);
  }
}

}  // namespace
}  // namespace faults
