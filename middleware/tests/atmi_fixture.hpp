// What the middleware's process tests share: a private run directory per test,
// the test server (atmi_testsrv.c) and small UBF helpers over its fields.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kvt/atmi.h"
#include "testsupport/process.hpp"

namespace atmitest {

using testsupport::Child;

const BFLDID T_SVC = Bmkfldid(BFLD_STRING, 101);
const BFLDID T_FNAME = Bmkfldid(BFLD_STRING, 102);
const BFLDID T_CLTID = Bmkfldid(BFLD_STRING, 103);
const BFLDID T_FLAGS = Bmkfldid(BFLD_LONG, 104);
const BFLDID T_APPKEY = Bmkfldid(BFLD_LONG, 105);
const BFLDID T_PID = Bmkfldid(BFLD_LONG, 106);
const BFLDID T_SLEEP = Bmkfldid(BFLD_LONG, 107);
const BFLDID T_DATA = Bmkfldid(BFLD_STRING, 108);
const BFLDID T_PERIODS = Bmkfldid(BFLD_LONG, 109);
const BFLDID T_POLLS = Bmkfldid(BFLD_LONG, 110);
const BFLDID T_B4POLLS = Bmkfldid(BFLD_LONG, 111);

// A tpalloc'd UBF buffer that frees itself.
struct Buf {
  char* p = tpalloc("UBF", nullptr, 4096);
  Buf() = default;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() { tpfree(p); }

  Buf& Set(BFLDID id, const std::string& v) {
    EXPECT_EQ(CBchg(p, id, 0, v.c_str(), 0, BFLD_STRING), 0);
    return *this;
  }
  Buf& Set(BFLDID id, long v) {
    EXPECT_EQ(CBchg(p, id, 0, reinterpret_cast<char*>(&v), 0, BFLD_LONG), 0);
    return *this;
  }
  std::string Str(BFLDID id) const {
    char v[256] = "";
    BFLDLEN len = sizeof v;
    return CBget(p, id, 0, v, &len, BFLD_STRING) == 0 ? std::string(v) : "<absent>";
  }
  long Long(BFLDID id) const {
    long v = -12345;
    CBget(p, id, 0, reinterpret_cast<char*>(&v), nullptr, BFLD_LONG);
    return v;
  }
};

struct CallResult {
  int rc;
  int err;  // tperrno after the call
};

// Calls svc with b as request and reply buffer, as a client usually does.
inline CallResult Call(const char* svc, Buf& b, long flags = 0) {
  long len = 0;
  int rc = tpcall(svc, b.p, 0, &b.p, &len, flags);
  return {rc, rc == 0 ? 0 : tperrno};
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rundir_ = testsupport::MakeTempDir("kvt-atmi");
    setenv("KVT_RUNDIR", rundir_.c_str(), 1);
    setenv("KVT_FIELDTBLS", KVT_TEST_FIELDS, 1);
  }
  void TearDown() override {
    tpterm();
    std::error_code ec;
    std::filesystem::remove_all(rundir_, ec);
  }

  testsupport::Env env() const {
    return {"KVT_RUNDIR=" + rundir_, std::string("KVT_FIELDTBLS=") + KVT_TEST_FIELDS};
  }
  std::string Bin(const char* name) const { return testsupport::BinDir() + "/" + name; }

  // Starts the test server and waits until it has advertised its services.
  std::unique_ptr<Child> StartServer(std::vector<std::string> args = {}) {
    args.insert(args.begin(), Bin("atmi_testsrv"));
    auto child = std::make_unique<Child>(args, env());
    EXPECT_TRUE(child->WaitFor("ready")) << child->Out() << child->Err();
    return child;
  }

  std::string rundir_;
};

}  // namespace atmitest
