// TpRun, the hook entries and the service entry point, driven in this process.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "atmi/atmisrv.hpp"
#include "atmisrv_entries.hpp"
#include "testsupport/process.hpp"

namespace {

// The server main starts in this process: keep its run directory private.
class TpRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Runs once, before the first test of the suite, and overwrites an inherited value; the
    // suite's tests share the one directory.
    setenv("KVT_RUNDIR", testsupport::MakeTempDir("atmi-run").c_str(), 1);
  }
};

TEST(ProcessArgs, ComeFromTheCommandLineUnlessSet) {
  // This read must come before the first SetProcessArgs in the process, because the arguments are
  // process-wide and a set list replaces the command line.
  auto from_os = atmi::ProcessArgs();
  ASSERT_FALSE(from_os.empty());
  EXPECT_NE(from_os[0].find("binding_run_test"), std::string::npos) << from_os[0];

  // The empty middle argument must survive as an element of its own: three go in and three come
  // out.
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
  *atmi::funcmaps.Slot("stale") = [](atmi::TPSVCINFO&) {};
  atmi::funcpollers[99] = atmi::fdpollcallback{};
  atmi::ATMIError err = atmi::TpRun(
      [&] {
        ++inits;
        // Looked up inside the hook, because the point is the order: TpRun must have emptied both
        // registries before init runs, or it would wipe what init itself registers. A check after
        // TpRun returns could not tell the two apart.
        registries_empty = !atmi::funcmaps.Find("stale") && atmi::funcpollers.empty();
        // A failing init makes TpRun return with code 12 instead of serving, so the test cannot
        // hang in the server loop.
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
  // The exception must end inside the entry and come out as -1, the same result as a hook that
  // reports failure itself.
  atmi::cb_initf = []() -> int { throw std::runtime_error("boom"); };
  EXPECT_EQ(atmi::c_tpsrvinit(0, nullptr), -1);

  atmi::cb_priod = [] { return 5; };
  EXPECT_EQ(atmi::c_periodcallback(), 5);

  std::string seen;
  atmi::funcpollers[7] = atmi::fdpollcallback{
      [&](int fd, uint32_t ev, const std::any& p) {
        seen = std::to_string(fd) + "/" + std::to_string(ev) + "/" + std::any_cast<std::string>(p);
        // The erase destroys the stored record while its callback is running, so seen is built
        // first: p and the captures may belong to that record.
        atmi::funcpollers.erase(fd);  // a callback may remove its own record
        return 3;
      },
      std::string("mine")};
  EXPECT_EQ(atmi::c_pollevent(7, 1, nullptr), 3);
  EXPECT_EQ(seen, "7/1/mine");
  testing::internal::CaptureStderr();
  // The first call removed record 7, so the same event now finds no callback: the result is 0 and
  // a line on standard error names the descriptor.
  EXPECT_EQ(atmi::c_pollevent(7, 1, nullptr), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("descriptor 7"), std::string::npos);
  // The hooks are process-wide. Left set, they would reach later tests, and the check in
  // LoopExtensions that cb_priod is empty would fail.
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
  // Descriptor 0 is a valid key, so its absence shows that the refused call left no record behind.
  EXPECT_TRUE(atmi::funcpollers.find(0) == atmi::funcpollers.end());
}

TEST(TpAdvertise, WithoutFunctionRegistersNothing) {
  atmi::funcmaps.Clear();
  atmi::ATMIError err = atmi::TpAdvertise("SVC", "fn", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), 4);
  EXPECT_EQ(err.Message(), "Service function must not be nil!");
  EXPECT_EQ(atmi::funcmaps.Find("fn"), nullptr);
}

// A middleware record of one call, for the function in slot.
KVT_SVCCALL MakeCall(const char* name, const char* fname, const char* cltid, char* data, long len,
                     atmi::TPServiceFunction* slot) {
  // The record holds only pointers: the strings, data and slot passed in must outlive the call
  // made with it.
  return KVT_SVCCALL{name, fname, cltid, data, len, 0, 0, 0, slot};
}

TEST(ServiceEntry, CopiesTheCallIntoTPSVCINFO) {
  atmi::TPSVCINFO got;
  atmi::TPServiceFunction* slot = atmi::funcmaps.Slot(std::string(30, 'f'));
  *slot = [&](atmi::TPSVCINFO& svc) { got = svc; };

  char data[16];
  const std::string name(29, 's'), fname(30, 'f'), cltid(95, 'c');
  KVT_SVCCALL call = MakeCall(name.c_str(), fname.c_str(), cltid.c_str(), data, 16, slot);
  // Negative and mutually different values, so that a lost sign or two swapped fields would show.
  call.flags = -5;
  call.appkey = -7;
  call.cd = 3;
  atmi::c_svcentry(&call);

  EXPECT_EQ(got.Name, name);
  EXPECT_EQ(got.Fname, fname);
  EXPECT_EQ(got.Cltid, cltid);
  EXPECT_EQ(got.Flags, -5);
  EXPECT_EQ(got.Appkey, -7);
  EXPECT_EQ(got.Cd, 3);
  // The same address, not equal bytes: the function works on the caller's buffer. The contents of
  // data are never read here.
  EXPECT_EQ(got.Data.C_ptr, data);
  EXPECT_EQ(got.Data.C_len, 16);
}

// Outside a served call tpreturn sets TPEPROTO: that shows the entry answered.
TEST(ServiceEntry, UnknownOrThrowingFunctionAnswersFailed) {
  atmi::funcmaps.Clear();
  *atmi::funcmaps.Slot("throws") = [](atmi::TPSVCINFO&) { throw std::runtime_error("boom"); };
  char data[8];
  for (const char* fname : {"nosuch", "throws"}) {
    // For "nosuch" this yields a slot that holds no function, for "throws" the one filled above.
    KVT_SVCCALL call = MakeCall("SVC", fname, "", data, 8, atmi::funcmaps.Slot(fname));
    // Reset on each pass, so that TPEPROTO from "nosuch" cannot satisfy the check for "throws".
    tperrno = 0;
    testing::internal::CaptureStderr();
    atmi::c_svcentry(&call);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SVC"), std::string::npos) << err;
    EXPECT_EQ(tperrno, TPEPROTO) << fname;
  }
}

TEST(ServiceEntry, FunctionMayReAdvertiseItsOwnName) {
  atmi::funcmaps.Clear();
  int calls = 0;
  std::string keep(1000, 'k');  // state that must outlive the replacement
  atmi::TPServiceFunction* slot = atmi::funcmaps.Slot("self");
  // As TpAdvertise puts a function in its slot.
  atmi::funcmaps.Set(slot, [&calls, keep, slot](atmi::TPSVCINFO&) {
    // Replaces the function that is still running. The next line reads keep, calls and slot's
    // neighbour captures from the old closure, so that closure must stay alive until it returns.
    atmi::funcmaps.Set(slot, [](atmi::TPSVCINFO&) {});
    calls += static_cast<int>(keep.size());
  });
  char data[8];
  KVT_SVCCALL call = MakeCall("SVC", "self", "", data, 8, slot);
  atmi::c_svcentry(&call);
  // One run of the old function adds keep's 1000 characters; 0 would mean that only the
  // replacement ran, 2000 that the old one ran twice.
  EXPECT_EQ(calls, 1000);
}

}  // namespace
