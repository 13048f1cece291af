// The test server (testsrv.cpp) run as a real process under the middleware and
// called with tpcall.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>

#include "atmi/typed_ubf.hpp"
#include "kvt/calls.h"
#include "test_fields.hpp"
#include "testsupport/process.hpp"

using namespace atmitest;
using testsupport::Child;

namespace {

std::string RunDir() {
  static const std::string dir = testsupport::MakeTempDir("atmi-srv");
  return dir;
}

testsupport::Env ServerEnv() {
  return {"KVT_RUNDIR=" + RunDir(), "KVT_FIELDTBLS=" ATMI_TEST_FIELDTBL};
}

std::vector<std::string> ServerArgs(const std::string& mode) {
  return {testsupport::BinDir() + "/binding_testsrv", "--", mode};
}

struct BufFree {
  void operator()(char* p) const { tpfree(p); }
};
using Buffer = std::unique_ptr<char, BufFree>;

// The reply of one call: tpcall's result, tperrno and the reply buffer.
struct Reply {
  int rc = -1;
  int err = 0;
  Buffer buf;
  long len = 0;
};

Reply Call(const std::string& svc, long flags = 0) {
  Reply r;
  Buffer req(tpalloc("UBF", nullptr, 4096));
  if (!req) return r;
  char* out = nullptr;  // the reply comes in a buffer of its own
  r.rc = tpcall(svc.c_str(), req.get(), 0, &out, &r.len, flags);
  r.err = r.rc == 0 ? 0 : tperrno;
  r.buf.reset(out);
  return r;
}

int64_t Number(Reply& r, int id) {
  atmi::ATMIBuf b(r.buf.get(), r.len);
  return atmi::TypedUBF(b).BGetInt64(id, 0).first;
}

std::string Text(Reply& r, int id) {
  atmi::ATMIBuf b(r.buf.get(), r.len);
  return atmi::TypedUBF(b).BGetString(id, 0).first;
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("KVT_RUNDIR", RunDir().c_str(), 1); }
};

TEST_F(ServerTest, ServesWithHooksAndStopsCleanly) {
  Child srv(ServerArgs("serve"), ServerEnv());
  ASSERT_TRUE(srv.WaitFor("ready")) << srv.Out() << srv.Err();
  std::string out = srv.Out();
  EXPECT_NE(out.find("init called"), std::string::npos);
  EXPECT_NE(out.find("advertise SVC_A: ok"), std::string::npos);
  EXPECT_NE(out.find("advertise nil: 4: Service function must not be nil!"), std::string::npos);
  EXPECT_NE(out.find("advertise bad: "), std::string::npos);
  EXPECT_EQ(out.find("advertise bad: ok"), std::string::npos);

  // Two services on one function name reach the same function; Name tells
  // them apart. A failed advertising left "echo" as it was.
  for (const char* svc : {"SVC_A", "SVC_B"}) {
    Reply r = Call(svc);
    ASSERT_EQ(r.rc, 0) << svc << " tperrno " << r.err;
    EXPECT_EQ(Text(r, T_NAME), svc);
    EXPECT_EQ(Text(r, T_FNAME), "echo");
    EXPECT_EQ(Text(r, T_FUNC), "echo");
  }

  // Re-advertising "first" made both of its services reach the second function.
  for (const char* svc : {"SVC_R1", "SVC_R2"}) {
    Reply r = Call(svc);
    ASSERT_EQ(r.rc, 0) << svc << " tperrno " << r.err;
    EXPECT_EQ(Text(r, T_FUNC), "second") << svc;
  }

  // Flags and the application key keep their sign on the way (a client
  // without authentication calls with the application key -1).
  Reply neg = Call("SVC_A", -5);
  ASSERT_EQ(neg.rc, 0) << "tperrno " << neg.err;
  EXPECT_EQ(Number(neg, T_FLAGS), -5);
  EXPECT_EQ(Number(neg, T_APPKEY), -1);

  Reply failed = Call("SVC_FAIL");
  EXPECT_EQ(failed.rc, -1);
  EXPECT_EQ(failed.err, TPESVCFAIL);

  Reply unknown = Call("SVC_NIL");
  EXPECT_EQ(unknown.rc, -1);
  EXPECT_EQ(unknown.err, TPENOENT);

  srv.Signal(SIGTERM);
  auto res = srv.Wait();
  EXPECT_EQ(res.exit_status, 0) << res.err;
  EXPECT_NE(res.out.find("done called"), std::string::npos);
  EXPECT_NE(res.out.find("TpRun: ok"), std::string::npos);
}

TEST_F(ServerTest, ReallocatedRequestGoesBackAsReply) {
  Child srv(ServerArgs("serve"), ServerEnv());
  ASSERT_TRUE(srv.WaitFor("ready")) << srv.Out() << srv.Err();
  Reply r = Call("SVC_GROW");
  ASSERT_EQ(r.rc, 0) << "tperrno " << r.err << "\n" << srv.Out() << srv.Err();
  atmi::ATMIBuf b(r.buf.get(), r.len);
  atmi::TypedUBF ub(b);
  auto [big, err] = ub.BGetByteArr(T_BIG, 0);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(big, std::vector<uint8_t>(60000, 0x5a));
  // C_len stayed what the middleware delivered, not the new size.
  auto [clen, err2] = ub.BGetInt64(T_CLEN, 0);
  ASSERT_FALSE(err2) << err2.Error();
  EXPECT_LT(clen, 60000);
  srv.Signal(SIGTERM);
  EXPECT_EQ(srv.Wait().exit_status, 0);
}

TEST_F(ServerTest, WithoutDoneHookShutdownIsQuiet) {
  Child srv(ServerArgs("nodone"), ServerEnv());
  ASSERT_TRUE(srv.WaitFor("ready")) << srv.Out() << srv.Err();
  srv.Signal(SIGTERM);
  auto res = srv.Wait();
  EXPECT_EQ(res.exit_status, 0) << res.err;
  EXPECT_NE(res.out.find("TpRun: ok"), std::string::npos);
  EXPECT_EQ(res.out.find("done called"), std::string::npos);
}

TEST_F(ServerTest, PeriodicCallbackAndPollerRunInTheServerLoop) {
  Child srv(ServerArgs("loop"), ServerEnv());
  ASSERT_TRUE(srv.WaitFor("poll event x POLLIN mine")) << srv.Out() << srv.Err();
  srv.Signal(SIGTERM);
  auto res = srv.Wait();
  EXPECT_EQ(res.exit_status, 0) << res.err;
  EXPECT_NE(res.out.find("TpRun: ok"), std::string::npos) << res.out;
  // Both removed themselves: each ran once.
  EXPECT_EQ(res.out.find("period fired"), res.out.rfind("period fired"));
}

// The server never serves; TpRun reports the server main's failure.
TEST_F(ServerTest, MissingOrFailingInitFailsTheServer) {
  struct Case {
    const char* mode;
    bool init_runs;
  };
  for (Case c : {Case{"noinit", false}, Case{"failinit", true}}) {
    auto res = testsupport::Run(ServerArgs(c.mode), "", ServerEnv(), std::chrono::seconds(30));
    EXPECT_FALSE(res.timed_out) << c.mode;
    EXPECT_EQ(res.exit_status, 0) << c.mode << res.err;
    EXPECT_NE(res.out.find("TpRun: 12: ATMI Server failed"), std::string::npos)
        << c.mode << res.out;
    EXPECT_EQ(res.out.find("init called") != std::string::npos, c.init_runs) << c.mode;
    EXPECT_EQ(res.out.find("ready"), std::string::npos) << c.mode;
  }
}

}  // namespace
