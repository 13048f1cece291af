// Calls of the test server from this process and its threads: replies, errors,
// call information, callbacks, time limits, and frames no client of ours sends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "calls/clock.hpp"
#include "calls/frame.hpp"
#include "calls_fixture.hpp"
#include "ubf/wire.h"

namespace {

using namespace callstest;
using namespace std::chrono_literals;

class CallTest : public ServerTest {};

TEST_F(CallTest, EachServiceAnswersAsItShould) {
  auto srv = StartServer();
  struct Case {
    const char* svc;
    int rc, err;
    long urcode;
    bool reply_is_request;
  } cases[] = {
      {"ECHO", 0, 0, 0, true},
      {"FAIL", -1, TPESVCFAIL, 42, true},
      {"NORET", -1, TPESVCERR, -1, false},
      {"BADRVAL", -1, TPESVCERR, -1, false},
      {"NOSUCH", -1, TPENOENT, -1, false},
      {"ECHO", 0, 0, 0, true},  // the connection still serves after the failures
  };
  for (const auto& c : cases) {
    Buf b;
    b.Set(T_DATA, std::string("to ") + c.svc);
    tpurcode = -1;
    CallResult r = Call(c.svc, b);
    EXPECT_EQ(r.rc, c.rc) << c.svc;
    EXPECT_EQ(r.err, c.err) << c.svc << ": " << tpstrerror(r.err);
    EXPECT_EQ(tpurcode, c.urcode) << c.svc;
    if (c.reply_is_request) {
      EXPECT_EQ(b.Str(T_DATA), std::string("to ") + c.svc);
    }
  }
}

TEST_F(CallTest, ServicesSharingAFunctionNameSeeWhichWasCalled) {
  auto srv = StartServer();
  for (const char* svc : {"SVCA", "SVCB"}) {
    Buf b;
    ASSERT_EQ(Call(svc, b, -8).rc, 0) << tpstrerror(tperrno);
    EXPECT_EQ(b.Str(T_SVC), svc);
    EXPECT_EQ(b.Str(T_FNAME), "whoami");
    EXPECT_EQ(b.Long(T_FLAGS), -8);   // signed all the way
    EXPECT_EQ(b.Long(T_APPKEY), -1);  // a client without a key
    EXPECT_EQ(b.Long(T_PID), srv->pid());
    EXPECT_NE(b.Str(T_CLTID).find(std::to_string(getpid())), std::string::npos);
  }
}

TEST_F(CallTest, CallWithoutDataAndALongClientId) {
  auto srv = StartServer();
  char* out = nullptr;
  long len = -1;
  ASSERT_EQ(tpcall("ECHO", nullptr, 0, &out, &len, 0), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0);

  // A client identifier longer than the array arrives cut to 95 characters
  // (a thread takes its identifier when it first calls).
  setenv("KVT_CLIENTID", std::string(120, 'x').c_str(), 1);
  std::string seen;
  std::thread([&seen] {
    Buf b;
    if (Call("SVCA", b).rc == 0) seen = b.Str(T_CLTID);
    tpterm();
  }).join();
  unsetenv("KVT_CLIENTID");
  EXPECT_EQ(seen, std::string(95, 'x'));
}

TEST_F(CallTest, ThreadsCallAtOnce) {
  auto srv = StartServer();
  constexpr int kThreads = 8, kCalls = 150;
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < kCalls; ++i) {
        std::string mine = std::to_string(t) + ":" + std::to_string(i);
        Buf b;
        b.Set(T_DATA, mine);
        if (Call("ECHO", b).rc != 0 || b.Str(T_DATA) != mine) ++bad[t];
      }
      tpterm();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

// CPU time of every thread of a process, in ns.
uint64_t CpuNs(pid_t pid) {
  uint64_t total = 0;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(t.path() / "schedstat");
    uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// The server is woken as a client reads a reply, and by a client that hangs
// up; once those are seen, an idle server sleeps rather than waking on them again.
TEST_F(CallTest, AnIdleServerSleepsAfterItsRepliesAreTakenIn) {
  auto srv = StartServer();
  Buf b;
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Call("ECHO", b).rc, 0);
  {
    RawConnection raw(SocketOf(*srv));
    raw.Send(RequestFrame("ECHO", WireOf(b)));
    EXPECT_GT(raw.Receive(40).size(), 0u);
  }
  std::this_thread::sleep_for(200ms);
  const uint64_t before = CpuNs(srv->pid());
  std::this_thread::sleep_for(500ms);
  // A server that kept waking would spend most of the half second.
  EXPECT_LT(CpuNs(srv->pid()) - before, 50'000'000u);
  ASSERT_EQ(Call("ECHO", b).rc, 0);
}

TEST_F(CallTest, PeriodicCallbackPollerAndBeforePollRun) {
  auto srv = StartServer();
  std::this_thread::sleep_for(2500ms);
  Buf b;
  ASSERT_EQ(Call("STATS", b).rc, 0);
  EXPECT_GE(b.Long(T_PERIODS), 2);
  // Each period writes a byte that the poller reads.
  EXPECT_GE(b.Long(T_POLLS), b.Long(T_PERIODS) - 1);
  EXPECT_GT(b.Long(T_B4POLLS), 0);
}

TEST_F(CallTest, CallTimeLimit) {
  auto srv = StartServer();
  ASSERT_EQ(tpsettimeout(1), 0);
  Buf b;
  b.Set(T_SLEEP, 2500L);
  auto t0 = std::chrono::steady_clock::now();
  CallResult r = Call("SLOW", b);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, TPETIME);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2400ms);
  // TPNOTIME lifts the limit for one call; the late reply of the first call
  // does not get mixed up with it.
  Buf e;
  e.Set(T_DATA, "after");
  EXPECT_EQ(Call("ECHO", e, TPNOTIME).rc, 0);
  EXPECT_EQ(e.Str(T_DATA), "after");
}

// A socket of ECHO, under a name no process has, listened on by this test and
// never accepted: its backlog of `backlog` is full once `backlog` + 1 connects wait.
class SilentServer {
 public:
  SilentServer(const std::string& rundir, const std::string& name, int backlog, bool fill)
      : sock_(rundir + "/srv/" + name + ".sock"), link_(rundir + "/svc/ECHO/" + name) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << sock_;
    EXPECT_EQ(listen(fd_, backlog), 0);
    EXPECT_EQ(symlink(("../../srv/" + name + ".sock").c_str(), link_.c_str()), 0) << link_;
    EXPECT_TRUE(!fill || FillBacklog(sock_));
  }
  ~SilentServer() {
    unlink(link_.c_str());
    unlink(sock_.c_str());
    close(fd_);
  }

  // Connects to path until the backlog is full; the connections closed at once
  // stay in it all the same, as nobody accepts them.
  static bool FillBacklog(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    for (int i = 0; i < 100000; ++i) {
      int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int rc = connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      int e = errno;
      close(c);
      if (rc != 0) return e == EAGAIN;
    }
    return false;
  }

 private:
  std::string sock_;
  std::string link_;
  int fd_ = -1;
};

// Whatever the servers of a service do, a call ends on its limit: a stopped
// server with a full backlog, a listener that never accepts (its backlog free
// or full), also when one of them is the second server tried after another
// that cannot take the call either.
TEST_F(CallTest, EveryWaitOfACallIsWithinItsTimeLimit) {
  // The margin that the README gives.
  constexpr auto kMargin = 100ms;
  auto srv = StartServer();
  const std::string own_link = rundir_ + "/svc/ECHO/" + std::to_string(srv->pid());
  ASSERT_EQ(kill(srv->pid(), SIGSTOP), 0);
  ASSERT_TRUE(SilentServer::FillBacklog(SocketOf(*srv)));
  ASSERT_EQ(rename(own_link.c_str(), (own_link + ".aside").c_str()), 0);
  struct Case {
    const char* what;
    bool stopped;  // the stopped server's link is in svc/ECHO
    int silent;    // listeners that never accept: 0, 1 or 2
    bool full;     // their backlogs full
  };
  const Case cases[] = {
      {"a stopped server, its backlog full", true, 0, false},
      {"a listener that never accepts", false, 1, false},
      {"a listener that never accepts, its backlog full", false, 1, true},
      {"a stopped server and a listener that never accepts", true, 1, false},
      {"two listeners that never accept, one full", false, 2, true},
  };
  ASSERT_EQ(tpsettimeout(1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stopped) {
      ASSERT_EQ(rename((own_link + ".aside").c_str(), own_link.c_str()), 0);
    }
    std::vector<std::unique_ptr<SilentServer>> silent;
    for (int i = 0; i < c.silent; ++i) {
      // Names above any process id; with two, the first alone is full.
      silent.push_back(std::make_unique<SilentServer>(rundir_, std::to_string(2000000000 + i), 1,
                                                      c.full && i == 0));
    }
    // Enough calls that each server is the first tried in some and the second in others.
    for (int call = 0; call < 4; ++call) {
      Buf b;
      b.Set(T_DATA, "x");
      const auto t0 = std::chrono::steady_clock::now();
      CallResult r = Call("ECHO", b);
      const auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.err, TPETIME) << tpstrerror(r.err) << ": " << kvt_errdetail();
      EXPECT_GE(took, 990ms);
      EXPECT_LE(took, 1s + kMargin);
      tpterm();
    }
    if (c.stopped) {
      ASSERT_EQ(rename(own_link.c_str(), (own_link + ".aside").c_str()), 0);
    }
  }
  ASSERT_EQ(rename((own_link + ".aside").c_str(), own_link.c_str()), 0);
  ASSERT_EQ(kill(srv->pid(), SIGCONT), 0);
  tpsettimeout(60);
  // Woken, the server takes calls again.
  Buf b;
  b.Set(T_DATA, "awake");
  EXPECT_EQ(Call("ECHO", b).rc, 0) << tpstrerror(tperrno);
  EXPECT_EQ(b.Str(T_DATA), "awake");
}

// Signals end the wait for a reply early (the handler below does not ask for
// restarts); the call takes its wait up again, within what is left of its time.
TEST_F(CallTest, SignalsAndLargeRepliesWithinTheTimeLimit) {
  auto srv = StartServer();
  struct sigaction tick_action {};
  tick_action.sa_handler = [](int) {};
  sigemptyset(&tick_action.sa_mask);
  struct sigaction old_action {};
  ASSERT_EQ(sigaction(SIGALRM, &tick_action, &old_action), 0);
  itimerval ticks{{0, 20000}, {0, 20000}}, old_ticks{};
  ASSERT_EQ(setitimer(ITIMER_REAL, &ticks, &old_ticks), 0);
  ASSERT_EQ(tpsettimeout(1), 0);

  Buf b;
  b.Set(T_SLEEP, 300L);
  CallResult r = Call("SLOW", b);
  EXPECT_EQ(r.rc, 0) << tpstrerror(r.err);

  // Many reads make up a large reply.
  const std::string big(4u << 20, 'b');
  char* p = tpalloc("UBF", nullptr, static_cast<long>(big.size()) + 4096);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(CBchg(p, T_DATA, 0, big.c_str(), 0, BFLD_STRING), 0);
  long len = 0;
  EXPECT_EQ(tpcall("ECHO", p, 0, &p, &len, 0), 0) << tpstrerror(tperrno);
  std::string back(big.size() + 1, '\0');
  BFLDLEN back_len = static_cast<BFLDLEN>(back.size());
  EXPECT_EQ(CBget(p, T_DATA, 0, back.data(), &back_len, BFLD_STRING), 0);
  EXPECT_EQ(back.c_str(), big);
  tpfree(p);

  // The limit holds from the call's start: neither the signals nor the limit
  // kept on the socket from the calls before move it.
  Buf slow;
  slow.Set(T_SLEEP, 2500L);
  auto t0 = std::chrono::steady_clock::now();
  r = Call("SLOW", slow);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.err, TPETIME) << tpstrerror(r.err);
  EXPECT_GE(took, 990ms);
  EXPECT_LT(took, 1500ms);

  setitimer(ITIMER_REAL, &old_ticks, nullptr);
  sigaction(SIGALRM, &old_action, nullptr);
  tpsettimeout(60);
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// While a slow call holds the server, callers give up on theirs: none of those
// may run afterwards, whether the caller closed its connection or its deadline
// passed with the connection still open.
TEST_F(CallTest, CallsWhoseCallerGaveUpAreNeverStarted) {
  auto srv = StartServer();
  auto started = [&srv] { return Count(srv->Out(), "slow start\n"); };
  auto hold_server = [](long ms) {
    return std::thread([ms] {
      Buf b;
      b.Set(T_SLEEP, ms);
      EXPECT_EQ(Call("SLOW", b, TPNOTIME).rc, 0) << tpstrerror(tperrno);
      tpterm();
    });
  };

  std::thread holder = hold_server(2500);
  ASSERT_TRUE(srv->WaitFor("slow start"));
  std::vector<std::thread> callers;
  std::vector<int> errs(4, 0);
  for (auto& err : errs) {
    callers.emplace_back([&err] {
      tpsettimeout(1);
      Buf b;
      b.Set(T_SLEEP, 0L);
      err = Call("SLOW", b).err;
      tpterm();
    });
  }
  for (auto& t : callers) t.join();
  holder.join();
  for (int err : errs) EXPECT_EQ(err, TPETIME) << tpstrerror(err);
  Buf sync;
  ASSERT_EQ(Call("ECHO", sync).rc, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(started(), 1) << "calls whose callers had timed out were run";

  // Raw connections: a deadline that passes while the server is busy, one far
  // ahead, and a caller that closes its connection without waiting.
  const std::string sock = SocketOf(*srv);
  Buf req;
  req.Set(T_SLEEP, 0L);
  const std::string wire = WireOf(req);
  holder = hold_server(1000);
  ASSERT_TRUE(srv->WaitFor("slow start\nslow start"));
  RawConnection expiring(sock), patient(sock), gone(sock);
  expiring.Send(RequestFrame("SLOW", wire, kvt::calls::MonotonicMs() + 200));
  patient.Send(RequestFrame("SLOW", wire, kvt::calls::MonotonicMs() + 20000));
  gone.Send(RequestFrame("SLOW", wire));
  gone.Close();
  holder.join();
  std::string reply = expiring.Receive(kvt::calls::kReplyHeaderSize);
  ASSERT_EQ(reply.size(), kvt::calls::kReplyHeaderSize) << reply;
  EXPECT_EQ(kvt::calls::DecodeReplyHead(reply.data()).status, TPETIME);
  reply = patient.Receive(kvt::calls::kReplyHeaderSize + wire.size());
  ASSERT_EQ(reply.size(), kvt::calls::kReplyHeaderSize + wire.size()) << reply;
  EXPECT_EQ(kvt::calls::DecodeReplyHead(reply.data()).status, kvt::calls::kStatusReplied);
  ASSERT_EQ(Call("ECHO", sync).rc, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(started(), 3) << "only the holder and the patient caller may have run";
}

TEST_F(CallTest, BadFramesCloseOnlyTheirConnection) {
  auto srv = StartServer();
  std::string sock = SocketOf(*srv);
  Buf req;
  req.Set(T_DATA, "x");
  std::string wire(req.p, kvt_ubf_wire_size(req.p));
  std::string oversized = RequestFrame("ECHO", "");
  uint32_t huge = kvt::calls::kMaxFrameSize + 1;
  std::memcpy(oversized.data() + 4, &huge, 4);
  const std::string frames[] = {
      "GET / HTTP/1.0\r\n\r\n",
      oversized,
      RequestFrame("ECHO", "not a buffer at all"),
      RequestFrame("ECHO", wire.substr(0, wire.size() - 4)),
      RequestFrame(std::string("EC\0O", 4), wire),
  };
  Buf keep;  // an ordinary client, connected all along
  keep.Set(T_DATA, "still here");
  ASSERT_EQ(Call("ECHO", keep).rc, 0);
  for (const auto& f : frames) {
    RawConnection raw(sock);
    raw.Send(f);
    EXPECT_EQ(raw.Receive(), "<closed>");
    EXPECT_EQ(Call("ECHO", keep).rc, 0) << tpstrerror(tperrno);
    EXPECT_EQ(keep.Str(T_DATA), "still here");
  }
  // A well-formed frame for a service this server does not offer is answered
  // "not executed" (its caller may find a server that offers it), and its
  // connection stays usable.
  RawConnection raw(sock);
  raw.Send(RequestFrame("NOSUCH", wire));
  std::string reply = raw.Receive(kvt::calls::kReplyHeaderSize);
  ASSERT_EQ(reply.size(), kvt::calls::kReplyHeaderSize);
  EXPECT_EQ(kvt::calls::DecodeReplyHead(reply.data()).status, kvt::calls::kStatusNotExecuted);
  raw.Send(RequestFrame("ECHO", wire));
  reply = raw.Receive(kvt::calls::kReplyHeaderSize + wire.size());
  ASSERT_EQ(reply.size(), kvt::calls::kReplyHeaderSize + wire.size());
  Buf echoed;
  tpfree(echoed.p);
  echoed.p = kvt_ubf_from_wire(reply.data() + kvt::calls::kReplyHeaderSize, wire.size());
  ASSERT_NE(echoed.p, nullptr);
  EXPECT_EQ(echoed.Str(T_DATA), "x");
}

TEST_F(CallTest, FailedInitStopsTheServerBeforeItServes) {
  auto r = testsupport::Run({Bin("calls_testsrv"), "-z", "--", "--fail-init"}, "", env());
  EXPECT_NE(r.exit_status, 0);
  EXPECT_NE(r.err.find("\"-z\""), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("tpreturn outside a call: 9\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("init fails\ndone\n"), std::string::npos) << r.out;
  // Nothing was published: no socket, no link, not even the directories.
  EXPECT_TRUE(std::filesystem::is_empty(rundir_));
  Buf b;
  EXPECT_EQ(Call("ECHO", b).err, TPENOENT);
}

// What init advertises is published only once it has returned: a server that
// ends inside it leaves no trace for clients or other servers.
TEST_F(CallTest, ServerEndingInsideInitLeavesNothingBehind) {
  auto r = testsupport::Run({Bin("calls_testsrv"), "--", "--exit-init"}, "", env());
  EXPECT_EQ(r.exit_status, 3) << r.err;
  EXPECT_NE(r.out.find("init exits\n"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::is_empty(rundir_));
  Buf b;
  EXPECT_EQ(Call("ECHO", b).err, TPENOENT);
}

}  // namespace
