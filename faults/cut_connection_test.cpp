// heatrecsv reaches the database through a proxy that cuts its connection:
// while idle, in the middle of the execute going out or of its answer coming
// back (then the outcome is settled before the reply), and on every attempt.
// The server's own database probe dials through the proxy too, at start and
// every few seconds: the counts are of the service's dials only.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cut_proxy.hpp"
#include "harness.hpp"
#include "kvt/calls.h"
#include "testsupport/testdb.hpp"

namespace faults {
namespace {

constexpr uint8_t kComStmtPrepare = 0x16;
constexpr uint8_t kComStmtExecute = 0x17;
const std::string kBadConnection = "driver: bad connection";

std::string ProxiedDsn(const CutProxy& proxy) {
  const auto& db = testsupport::GetTestDb();
  return db.user + ":" + db.password + "@tcp(127.0.0.1:" + std::to_string(proxy.port()) + ")/" +
         db.database;
}

class CutConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetTable();
    server_ = StartServing(run_, ProxiedDsn(proxy_));
    ASSERT_TRUE(server_->Running());
    ASSERT_EQ(CallHeatrec(Tag("first")), 0) << server_->Out() << server_->Err();
  }
  void TearDown() override {
    EXPECT_TRUE(server_->Running()) << "the server must outlive every cut";
  }

  std::string Tag(const std::string& what) {
    return "cut-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(++serial_);
  }
  int Stored(const std::string& tag) {
    auto rows = RowsByTag();
    auto it = rows.find(tag);
    return it == rows.end() ? 0 : it->second;
  }
  // The server's last line of output once the call of `tag` has printed the
  // line after its tag line (the error of a failed call, a settled outcome):
  // the lines reach the output a little after the reply.
  std::string LastLine(const std::string& tag) {
    EXPECT_TRUE(WaitLineAfterTag(*server_, tag)) << server_->Out();
    std::string out = server_->Out();
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(out.rfind('\n') + 1);
  }

  CutProxy proxy_{testsupport::GetTestDb().port};
  RunDir run_;
  std::unique_ptr<testsupport::Child> server_;
  int serial_ = 0;
};

TEST_F(CutConnectionTest, IdleConnectionCutIsReplacedWithoutTheCallerNoticing) {
  const int before = proxy_.dials();
  proxy_.CutAll();
  const std::string tag = Tag("after-idle-cut");
  EXPECT_EQ(CallHeatrec(tag), 0) << server_->Out();
  EXPECT_EQ(proxy_.dials(), before + 1);
  EXPECT_EQ(Stored(tag), 1);
  // The broken connection is logged by the client, not shown to the caller.
  EXPECT_NE(server_->Err().find("[mysql] "), std::string::npos);
}

TEST_F(CutConnectionTest, CutAfterTheExecuteWasSentIsSettledNeverRunAgain) {
  struct Case {
    const char* what;
    std::function<void(CutProxy&)> arm;
    int stored;  // whether the database carried the insert out
  } cases[] = {
      // Header and two bytes of the OK packet: the row is in, the answer is lost.
      {"answer cut mid-packet", [](CutProxy& p) { p.CutNextAnswer(kComStmtExecute, 6); }, 1},
      // Half the execute reaches the database, which never runs it.
      {"execute cut mid-packet", [](CutProxy& p) { p.CutCommand(kComStmtExecute); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = proxy_.dials();
    c.arm(proxy_);
    const std::string tag = Tag("cut");
    // The reply says what the table holds.
    EXPECT_EQ(CallHeatrec(tag), c.stored ? 0 : TPESVCFAIL) << server_->Out();
    EXPECT_EQ(Stored(tag), c.stored);
    const std::string line = LastLine(tag);
    if (c.stored) {
      EXPECT_EQ(line.rfind("Answer lost, reading stored: tag = " + tag + ", time = ", 0), 0u)
          << line;
    } else {
      // The execute's own error, not the retry's.
      EXPECT_NE(line, kBadConnection);
      EXPECT_EQ(line.rfind("read ", 0), 0u) << line;
    }
    // One connection more, to settle; none to run the insert again.
    EXPECT_EQ(proxy_.dials(), before + 1);

    const std::string next = Tag("next");
    EXPECT_EQ(CallHeatrec(next), 0) << server_->Out();
    EXPECT_EQ(proxy_.dials(), before + 2);
    EXPECT_EQ(Stored(next), 1);
  }
}

TEST_F(CutConnectionTest, ExecuteThatFindsEveryConnectionBrokenFailsWithBadConnection) {
  // The idle connection is gone and every new one breaks while preparing.
  proxy_.CutCommand(kComStmtPrepare, /*every=*/true);
  proxy_.CutAll();
  const int before = proxy_.dials();
  const std::string tag = Tag("every-attempt");
  EXPECT_EQ(CallHeatrec(tag), TPESVCFAIL);
  EXPECT_EQ(LastLine(tag), kBadConnection);
  EXPECT_EQ(proxy_.dials(), before + 2) << "an execute is tried twice in all";
  EXPECT_EQ(Stored(tag), 0);

  proxy_.Heal();
  const std::string next = Tag("healed");
  EXPECT_EQ(CallHeatrec(next), 0) << server_->Out();
  EXPECT_EQ(Stored(next), 1);
}

TEST(CutConnectionAtStart, PrepareThatFindsEveryConnectionBrokenStopsTheServer) {
  ResetTable();
  CutProxy proxy(testsupport::GetTestDb().port);
  proxy.CutCommand(kComStmtPrepare, /*every=*/true);
  RunDir run;
  testsupport::Child server({Bin("heatrecsv"), "--", "-c", ProxiedDsn(proxy)}, run.Env());
  auto r = server.Wait(30s);
  EXPECT_FALSE(r.timed_out) << "the server must stop by itself";
  EXPECT_NE(r.out.find("Connected to DB ok\n" + kBadConnection + "\nServer shutting down...\n"),
            std::string::npos)
      << r.out;
  // Twice on any connection, then once more on a new one.
  EXPECT_EQ(proxy.accepted(), 3);
}

}  // namespace
}  // namespace faults
