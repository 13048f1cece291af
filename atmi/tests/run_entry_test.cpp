// TpRun, the hook entries and the service entry point, driven in this process.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "atmi/atmisrv.hpp"
#include "testsupport/process.hpp"

namespace {

// The server main starts in this process: keep its run directory private.
class TpRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("KVT_RUNDIR", testsupport::MakeTempDir("atmi-run").c_str(), 1);
  }
};

TEST(ProcessArgs, ComeFromTheCommandLineUnlessSet) {
  auto from_os = atmi::ProcessArgs();
  ASSERT_FALSE(from_os.empty());
  EXPECT_NE(from_os[0].find("binding_run_test"), std::string::npos) << from_os[0];

  atmi::SetProcessArgs({"prog", "", "-x"});
  EXPECT_EQ(atmi::ProcessArgs(), (std::vector<std::string>{"prog", "", "-x"}));
  // No arguments at all still gives the server main a program name.
  atmi::SetProcessArgs({});
  EXPECT_EQ(atmi::ProcessArgs(), std::vector<std::string>{""});
}

TEST_F(TpRun, ReportsAFailedServerMainAndRunsTheHooks) {
  atmi::SetProcessArgs({"prog"});
  int inits = 0;
  int dones = 0;
  bool registries_empty = false;
  atmi::funcmaps["stale"] = [](atmi::TPSVCINFO&) {};
  atmi::funcpollers[99] = atmi::fdpollcallback{};
  atmi::ATMIError err = atmi::TpRun(
      [&] {
        ++inits;
        registries_empty = atmi::funcmaps.empty() && atmi::funcpollers.empty();
        return -1;
      },
      [&] { ++dones; });
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(dones, 1);  // the server main stops with the done hook
  EXPECT_TRUE(registries_empty);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), 12);
  EXPECT_EQ(err.Error(), "12: ATMI Server failed");
}

TEST_F(TpRun, WithoutInitHookTheInitEntryFails) {
  atmi::SetProcessArgs({"prog"});
  atmi::ATMIError err = atmi::TpRun(nullptr, nullptr);
  ASSERT_TRUE(err);
  // The server main reports the failed init, which wins over code 4.
  EXPECT_EQ(err.Code(), 12);
  EXPECT_EQ(atmi::c_tpsrvinit(0, nullptr), -1);
  atmi::c_tpsrvdone();  // no done hook: nothing happens
}

TEST(HookEntries, PassResultsThroughAndContainExceptions) {
  atmi::cb_initf = [] { return 0; };
  EXPECT_EQ(atmi::c_tpsrvinit(0, nullptr), 0);
  atmi::cb_initf = [] { return -1; };
  EXPECT_EQ(atmi::c_tpsrvinit(0, nullptr), -1);
  atmi::cb_initf = []() -> int { throw std::runtime_error("boom"); };
  EXPECT_EQ(atmi::c_tpsrvinit(0, nullptr), -1);

  atmi::cb_priod = [] { return 5; };
  EXPECT_EQ(atmi::c_periodcallback(), 5);

  std::string seen;
  atmi::funcpollers[7] = atmi::fdpollcallback{
      [&](int fd, uint32_t ev, const std::any& p) {
        seen = std::to_string(fd) + "/" + std::to_string(ev) + "/" + std::any_cast<std::string>(p);
        atmi::funcpollers.erase(fd);  // a callback may remove its own record
        return 3;
      },
      std::string("mine")};
  EXPECT_EQ(atmi::c_pollevent(7, 1, nullptr), 3);
  EXPECT_EQ(seen, "7/1/mine");
  testing::internal::CaptureStderr();
  EXPECT_EQ(atmi::c_pollevent(7, 1, nullptr), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("descriptor 7"), std::string::npos);
  atmi::cb_initf = nullptr;
  atmi::cb_priod = nullptr;
}

TEST(LoopExtensions, RefuseAbsentCallbacks) {
  for (const atmi::ATMIError& err :
       {atmi::TpExtAddPeriodCb(1, nullptr), atmi::TpExtAddPollerFd(0, 1, {}, nullptr)}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), "4: Callback function must not be nil!");
  }
  EXPECT_FALSE(atmi::cb_priod);
  EXPECT_TRUE(atmi::funcpollers.find(0) == atmi::funcpollers.end());
}

TEST(TpAdvertise, WithoutFunctionRegistersNothing) {
  atmi::funcmaps.clear();
  atmi::ATMIError err = atmi::TpAdvertise("SVC", "fn", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), 4);
  EXPECT_EQ(err.Message(), "Service function must not be nil!");
  EXPECT_TRUE(atmi::funcmaps.empty());
}

// A middleware record of one call; the texts are cut to their arrays.
::TPSVCINFO MakeCall(const std::string& name, const std::string& fname, const std::string& cltid,
                     char* data, long len) {
  ::TPSVCINFO c;
  std::memset(&c, 0, sizeof c);
  std::strncpy(c.name, name.c_str(), sizeof c.name - 1);
  std::strncpy(c.fname, fname.c_str(), sizeof c.fname - 1);
  std::strncpy(c.cltid.clientdata, cltid.c_str(), sizeof c.cltid.clientdata - 1);
  c.data = data;
  c.len = len;
  return c;
}

TEST(ServiceEntry, CopiesTheCallIntoTPSVCINFO) {
  atmi::TPSVCINFO got;
  atmi::funcmaps.clear();
  atmi::funcmaps[std::string(30, 'f')] = [&](atmi::TPSVCINFO& svc) { got = svc; };

  char data[16];
  ::TPSVCINFO call =
      MakeCall(std::string(29, 's'), std::string(30, 'f'), std::string(95, 'c'), data, 16);
  call.flags = -5;
  call.appkey = -7;
  call.cd = 3;
  atmi::c_svcentry(&call);

  EXPECT_EQ(got.Name, std::string(29, 's'));
  EXPECT_EQ(got.Fname, std::string(30, 'f'));
  EXPECT_EQ(got.Cltid, std::string(95, 'c'));
  EXPECT_EQ(got.Flags, -5);
  EXPECT_EQ(got.Appkey, -7);
  EXPECT_EQ(got.Cd, 3);
  EXPECT_EQ(got.Data.C_ptr, data);
  EXPECT_EQ(got.Data.C_len, 16);
}

// Outside a served call tpreturn sets TPEPROTO: that shows the entry answered.
TEST(ServiceEntry, UnknownOrThrowingFunctionAnswersFailed) {
  atmi::funcmaps.clear();
  atmi::funcmaps["throws"] = [](atmi::TPSVCINFO&) { throw std::runtime_error("boom"); };
  char data[8];
  for (const char* fname : {"nosuch", "throws"}) {
    ::TPSVCINFO call = MakeCall("SVC", fname, "", data, 8);
    tperrno = 0;
    testing::internal::CaptureStderr();
    atmi::c_svcentry(&call);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SVC"), std::string::npos) << err;
    EXPECT_EQ(tperrno, TPEPROTO) << fname;
  }
}

TEST(ServiceEntry, FunctionMayReAdvertiseItsOwnName) {
  atmi::funcmaps.clear();
  int calls = 0;
  std::string keep(1000, 'k');  // state that must outlive the replacement
  atmi::funcmaps["self"] = [&calls, keep](atmi::TPSVCINFO&) {
    atmi::funcmaps["self"] = [](atmi::TPSVCINFO&) {};
    calls += static_cast<int>(keep.size());
  };
  char data[8];
  ::TPSVCINFO call = MakeCall("SVC", "self", "", data, 8);
  atmi::c_svcentry(&call);
  EXPECT_EQ(calls, 1000);
}

}  // namespace
