// What the middleware's process tests share: a private run directory per test,
// the test server (calls_testsrv.c), small UBF helpers over its fields, and raw
// connections for frames and behaviour that no client of ours shows.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "calls/frame.hpp"
#include "kvt/calls.h"
#include "testsupport/process.hpp"
#include "ubf/wire.h"

namespace callstest {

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
const BFLDID T_RESULT = Bmkfldid(BFLD_LONG, 112);
const BFLDID T_COUNT = Bmkfldid(BFLD_LONG, 113);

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

// A connection straight to a server's socket.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { Close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // What the server sends until it closes (or 5 s pass: then "timeout").
  std::string Receive(size_t want = 1 << 20) {
    std::string got;
    char buf[4096];
    while (got.size() < want) {
      ssize_t n = recv(fd_, buf, std::min(sizeof buf, want - got.size()), 0);
      if (n == 0) return got + "<closed>";
      // A close with our bytes still unread reaches us as a reset.
      if (n < 0) return got + (errno == ECONNRESET ? "<closed>" : "<timeout>");
      got.append(buf, n);
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// A request frame; deadline_ms 0 sends none.
inline std::string RequestFrame(const std::string& svc, const std::string& data,
                                int64_t deadline_ms = 0) {
  std::string f(kvt::calls::kMaxRequestHeadSize, '\0');
  f.resize(kvt::calls::EncodeRequestHead(f.data(), svc.data(), svc.size(), "", 0, 0, 0, deadline_ms,
                                         data.size()));
  return f + data;
}

// The request buffer's bytes as they go in a frame.
inline std::string WireOf(const Buf& b) {
  return std::string(b.p, static_cast<size_t>(kvt_ubf_wire_size(b.p)));
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KVT_RUNDIR", rundir_.c_str(), 1);
    setenv("KVT_FIELDTBLS", KVT_TEST_FIELDS, 1);
  }
  void TearDown() override { tpterm(); }

  testsupport::Env env() const {
    return {"KVT_RUNDIR=" + rundir_, std::string("KVT_FIELDTBLS=") + KVT_TEST_FIELDS};
  }
  std::string Bin(const char* name) const { return testsupport::BinDir() + "/" + name; }
  std::string SocketOf(const Child& server) const {
    return rundir_ + "/srv/" + std::to_string(server.pid()) + ".sock";
  }

  // Starts the test server and waits until it has advertised its services.
  std::unique_ptr<Child> StartServer(std::vector<std::string> args = {}) {
    args.insert(args.begin(), Bin("calls_testsrv"));
    auto child = std::make_unique<Child>(args, env());
    EXPECT_TRUE(child->WaitFor("ready")) << child->Out() << child->Err();
    return child;
  }

  testsupport::TempDir scratch_{"kvt-calls"};
  const std::string rundir_ = scratch_.path();
};

}  // namespace callstest
