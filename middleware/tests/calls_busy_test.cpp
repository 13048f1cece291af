// Servers of one service where one is stuck in a long call: what waits behind it
// goes to the others, nothing runs twice, a server that is the last to offer a
// service keeps its callers until another is free, and a caller sends a request
// passed on again for as long as its time lasts.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "calls/status.hpp"
#include "calls_fixture.hpp"

namespace {

using namespace callstest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Short, so that the tests do not wait a second for every step; the default is
// the same code with a longer wait.
constexpr long kBusyPassMs = 300;
// Long enough that every call the others serve ends well before it does.
constexpr long kBlockMs = 6000;

long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

struct WorkResult {
  int rc;
  long pid;
  long ms;  // how long the call took
};

// Calls WORK with a token that the server that runs it prints.
WorkResult Work(const std::string& token, long sleep_ms = 0) {
  Buf b;
  b.Set(T_DATA, token).Set(T_SLEEP, sleep_ms);
  auto start = Clock::now();
  CallResult r = Call("WORK", b);
  return {r.rc == 0 ? 0 : r.err, r.rc == 0 ? b.Long(T_PID) : 0, MsSince(start)};
}

// n calls of WORK at once, one thread each, on a new connection each.
std::vector<WorkResult> WorkAtOnce(const std::string& prefix, size_t n) {
  std::vector<WorkResult> results(n);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      results[i] = Work(prefix + std::to_string(i));
      tpterm();
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

class BusyTest : public ServerTest {
 protected:
  std::unique_ptr<Child> Start(long busy_pass_ms = kBusyPassMs) {
    testsupport::Env e = env();
    e.push_back("KVT_BUSYPASS=" + std::to_string(busy_pass_ms));
    auto child = std::make_unique<Child>(std::vector<std::string>{Bin("calls_testsrv")}, e);
    EXPECT_TRUE(child->WaitFor("ready")) << child->Out() << child->Err();
    return child;
  }

  bool Offers(const Child& server, const std::string& svc) const {
    struct stat st;
    return lstat((rundir_ + "/svc/" + svc + "/" + std::to_string(server.pid())).c_str(), &st) == 0;
  }

  // Sends WORK straight to a server's socket: the raw connection stays with it.
  static void SendWork(RawConnection& conn, const std::string& token, long sleep_ms) {
    Buf b;
    b.Set(T_DATA, token).Set(T_SLEEP, sleep_ms);
    conn.Send(RequestFrame("WORK", WireOf(b)));
  }

  // The status of the one reply on conn, which may come after a stuck call.
  static int32_t ReplyStatus(RawConnection& conn) {
    timeval tv{15, 0};
    setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head = conn.Receive(kvt::calls::kReplyHeaderSize);
    if (head.size() < kvt::calls::kReplyHeaderSize) return 12345;
    return kvt::calls::DecodeReplyHead(head.data()).status;
  }

  // What the server's status report says it passed on of svc; 12345 without a report.
  uint64_t PassedOn(const Child& server, const std::string& svc) const {
    kvt::calls::ServerReport report;
    std::string detail;
    if (kvt::calls::QueryStatus(SocketOf(server), 2000, &report, &detail) !=
        kvt::calls::StatusAnswer::kAnswered)
      return 12345;
    for (const auto& s : report.services) {
      if (s.name == svc) return s.passed_on;
    }
    return 12345;
  }

  // How often each token was run, over the servers' whole output.
  static std::map<std::string, int> Runs(const std::vector<Child*>& servers) {
    std::map<std::string, int> runs;
    for (Child* s : servers) {
      s->Signal(SIGTERM);
      s->Wait();
      std::string out = s->Out();
      for (size_t at = out.find("work "); at != std::string::npos; at = out.find("work ", at)) {
        size_t end = out.find('\n', at);
        ++runs[out.substr(at + 5, end - at - 5)];
        at = end;
      }
    }
    return runs;
  }
};

TEST_F(BusyTest, CallersOfAStuckServerAreServedByTheOthersAndNothingRunsTwice) {
  auto a = Start();
  // Kept connections to a, made while it is the only server.
  constexpr int kKept = 4;
  std::atomic<bool> go{false};
  std::atomic<int> warm{0};
  std::vector<WorkResult> kept(kKept);
  std::vector<std::thread> threads;
  for (int i = 0; i < kKept; ++i) {
    threads.emplace_back([&, i] {
      EXPECT_EQ(Work("warm-" + std::to_string(i)).rc, 0);
      ++warm;
      while (!go) std::this_thread::sleep_for(1ms);
      kept[i] = Work("kept-" + std::to_string(i));
      tpterm();
    });
  }
  RawConnection blocker(SocketOf(*a));
  while (warm < kKept) std::this_thread::sleep_for(1ms);
  auto b = Start();
  auto c = Start();
  const std::set<long> others{b->pid(), c->pid()};

  auto blocked_at = Clock::now();
  SendWork(blocker, "block", kBlockMs);
  ASSERT_TRUE(a->WaitFor("work block"));
  // Sent before the bound: they wait at a until it passes them on.
  go = true;
  for (auto& t : threads) t.join();
  for (int i = 0; i < kKept; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kept[i].rc, 0) << tpstrerror(kept[i].rc);
    EXPECT_EQ(others.count(kept[i].pid), 1u) << kept[i].pid;
    EXPECT_LT(kept[i].ms, kBusyPassMs + 2500);
  }
  ASSERT_TRUE(a->WaitFor("WORK withdrawn", 5s, true)) << a->Err();
  EXPECT_FALSE(Offers(*a, "WORK"));

  // New callers while a is stuck.
  for (const auto& r : WorkAtOnce("new-", 6)) {
    EXPECT_EQ(r.rc, 0) << tpstrerror(r.rc);
    EXPECT_EQ(others.count(r.pid), 1u) << r.pid;
  }
  // Every call above was over long before the stuck one.
  EXPECT_LT(MsSince(blocked_at), kBlockMs - 1000);

  // When its call ends, a serves the call and offers the service again.
  EXPECT_EQ(ReplyStatus(blocker), kvt::calls::kStatusReplied);
  ASSERT_TRUE(a->WaitFor("WORK offered again", 5s, true)) << a->Err();
  EXPECT_TRUE(Offers(*a, "WORK"));
  std::set<long> served;
  for (int i = 0; i < 60 && !served.count(a->pid()); ++i) {
    WorkResult r = Work("after-" + std::to_string(i));
    EXPECT_EQ(r.rc, 0);
    served.insert(r.pid);
    tpterm();
  }
  EXPECT_EQ(served.count(a->pid()), 1u);

  for (const auto& [token, n] : Runs({a.get(), b.get(), c.get()})) EXPECT_EQ(n, 1) << token;
}

TEST_F(BusyTest, TheLastServerOfAServiceKeepsItsCallersWhileStuck) {
  // Alone, and then with a second server stuck as well: one of them keeps the
  // offer at every moment, and the caller waits for it rather than fail.
  for (int stuck : {1, 2}) {
    SCOPED_TRACE(stuck);
    std::vector<std::unique_ptr<Child>> servers;
    std::vector<std::unique_ptr<RawConnection>> blockers;
    for (int i = 0; i < stuck; ++i) {
      servers.push_back(Start());
      blockers.push_back(std::make_unique<RawConnection>(SocketOf(*servers.back())));
      SendWork(*blockers.back(), "block-" + std::to_string(i), 2500);
      ASSERT_TRUE(servers.back()->WaitFor("work block-" + std::to_string(i)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kBusyPassMs));
    EXPECT_TRUE(std::any_of(servers.begin(), servers.end(),
                            [&](const auto& s) { return Offers(*s, "WORK"); }));
    WorkResult r = Work("waits");
    tpterm();
    EXPECT_EQ(r.rc, 0) << tpstrerror(r.rc);
    std::vector<Child*> all;
    for (size_t i = 0; i < servers.size(); ++i) {
      EXPECT_EQ(ReplyStatus(*blockers[i]), kvt::calls::kStatusReplied);
      all.push_back(servers[i].get());
    }
    if (stuck == 1) {
      EXPECT_GT(r.ms, 1000);  // it waited for the stuck call
      EXPECT_EQ(servers[0]->Err().find("withdrawn"), std::string::npos) << servers[0]->Err();
    }
    for (const auto& [token, n] : Runs(all)) EXPECT_EQ(n, 1) << token;
  }
}

TEST_F(BusyTest, AStuckServerOffersAgainWhenTheOtherServerDies) {
  auto a = Start();
  auto b = Start();
  RawConnection blocker(SocketOf(*a));
  SendWork(blocker, "block", 3000);
  ASSERT_TRUE(a->WaitFor("WORK withdrawn", 5s, true)) << a->Err();
  b->Signal(SIGKILL);
  b->Wait();
  ASSERT_TRUE(a->WaitFor("WORK offered again: no other server offers it", 5s, true)) << a->Err();
  EXPECT_TRUE(Offers(*a, "WORK"));
  WorkResult r = Work("waits");
  tpterm();
  EXPECT_EQ(r.rc, 0) << tpstrerror(r.rc);
  EXPECT_EQ(r.pid, a->pid());
  EXPECT_EQ(ReplyStatus(blocker), kvt::calls::kStatusReplied);
  auto runs = Runs({a.get()});
  EXPECT_EQ(runs["block"], 1);
  EXPECT_EQ(runs["waits"], 1);
}

TEST_F(BusyTest, ARequestWaitingAtAStuckServerIsPassedOnOnlyWhenItMayBe) {
  struct Case {
    const char* what;
    long busy_pass_ms;
    int32_t want;
  } cases[] = {
      {"passed on", kBusyPassMs, kvt::calls::kStatusNotExecuted},
      {"passing on turned off", 0, kvt::calls::kStatusReplied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = Start(c.busy_pass_ms);
    auto b = Start(c.busy_pass_ms);
    RawConnection blocker(SocketOf(*a));
    RawConnection waiting(SocketOf(*a));
    auto start = Clock::now();
    SendWork(blocker, "block", 2000);
    ASSERT_TRUE(a->WaitFor("work block"));
    SendWork(waiting, "waiting", 0);
    EXPECT_EQ(ReplyStatus(waiting), c.want);
    const uint64_t passed_on = c.want == kvt::calls::kStatusNotExecuted ? 1 : 0;
    // Passed on at once past the bound; otherwise only after the stuck call.
    if (passed_on) {
      EXPECT_LT(MsSince(start), 1500);
      // Counted at once, by the thread that passed it on.
      EXPECT_EQ(PassedOn(*a, "WORK"), passed_on);
    } else {
      EXPECT_GE(MsSince(start), 1900);
    }
    EXPECT_EQ(ReplyStatus(blocker), kvt::calls::kStatusReplied);
    // Counted once, also after the call.
    EXPECT_EQ(PassedOn(*a, "WORK"), passed_on);
    auto runs = Runs({a.get(), b.get()});
    EXPECT_EQ(runs["block"], 1);
    EXPECT_EQ(runs["waiting"], c.want == kvt::calls::kStatusReplied ? 1 : 0);
  }
}

TEST_F(BusyTest, ARequestHeldWhileEveryServerIsBusyGoesToTheFirstThatIsFree) {
  // All three stuck: one keeps the offer and the callers' requests; the one
  // whose call ends first takes them, whichever of them held them.
  constexpr long kShortBlockMs = 2500;
  std::vector<std::unique_ptr<Child>> servers;
  std::vector<std::unique_ptr<RawConnection>> blockers;
  for (long ms : {kBlockMs, kBlockMs, kShortBlockMs}) {
    servers.push_back(Start());
    blockers.push_back(std::make_unique<RawConnection>(SocketOf(*servers.back())));
    const std::string token = "block-" + std::to_string(servers.size());
    SendWork(*blockers.back(), token, ms);
    ASSERT_TRUE(servers.back()->WaitFor("work " + token));
  }
  const auto blocked_at = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kBusyPassMs));
  for (const auto& r : WorkAtOnce("waits-", 4)) {
    EXPECT_EQ(r.rc, 0) << tpstrerror(r.rc);
    EXPECT_EQ(r.pid, servers[2]->pid());
  }
  EXPECT_LT(MsSince(blocked_at), kBlockMs - 1000);
  std::vector<Child*> all;
  for (size_t i = 0; i < servers.size(); ++i) {
    EXPECT_EQ(ReplyStatus(*blockers[i]), kvt::calls::kStatusReplied);
    all.push_back(servers[i].get());
  }
  for (const auto& [token, n] : Runs(all)) EXPECT_EQ(n, 1) << token;
}

// A server that cannot work steps aside also when the other server of its
// service is only busy, and a caller of a service whose servers are all busy
// waits for the first one free: neither TPENOENT nor the server that cannot work.
TEST_F(BusyTest, AServerStepsAsideForABusyOneWhoseCallersWaitForIt) {
  constexpr long kStuckMs = 2500;
  auto a = Start();
  auto b = Start();
  RawConnection blocker(SocketOf(*a));
  SendWork(blocker, "block", kStuckMs);
  const auto blocked_at = Clock::now();
  ASSERT_TRUE(a->WaitFor("work block"));
  for (int i = 0; i < 300 && Offers(*a, "WORK"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(Offers(*a, "WORK"));

  // b alone offers OFFERS now; told to, it withdraws WORK, as a server whose
  // database is gone does: a counts as a server of WORK.
  Buf step_aside;
  step_aside.Set(T_DATA, "withdraw WORK");
  ASSERT_EQ(Call("OFFERS", step_aside).rc, 0) << tpstrerror(tperrno);
  EXPECT_EQ(step_aside.Long(T_PID), b->pid());
  EXPECT_EQ(step_aside.Long(T_COUNT), 1);
  EXPECT_EQ(step_aside.Long(T_RESULT), 1);
  tpterm();

  const WorkResult r = Work("waits");
  EXPECT_EQ(r.rc, 0) << tpstrerror(r.rc);
  EXPECT_EQ(r.pid, a->pid());
  EXPECT_GE(MsSince(blocked_at), kStuckMs - 100);
  EXPECT_EQ(ReplyStatus(blocker), kvt::calls::kStatusReplied);
  for (const auto& [token, n] : Runs({a.get(), b.get()})) EXPECT_EQ(n, 1) << token;
}

TEST_F(BusyTest, ARequestPassedOnIsSentAgainUntilAServerTakesIt) {
  // A scripted server that passes a request on more often than a failed send is
  // tried again, then answers it: a request that never ran costs nothing to send
  // again, however often.
  constexpr int kPassOns = 9;
  for (const char* d : {"/srv", "/svc", "/svc/FAKE"})
    ASSERT_EQ(mkdir((rundir_ + d).c_str(), 0700), 0);
  const std::string path = rundir_ + "/srv/fake.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(symlink("../../srv/fake.sock", (rundir_ + "/svc/FAKE/1").c_str()), 0);

  std::vector<bool> whole;  // of each request received: parsed
  std::thread fake([&] {
    for (int i = 0; i <= kPassOns; ++i) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return;
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      size_t total = 0;
      char buf[4096];
      while (kvt::calls::CheckRequestFrame(in.data(), in.size(), &total) ==
             kvt::calls::FrameCheck::kIncomplete) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      kvt::calls::Request req;
      bool ok =
          kvt::calls::ParseRequest(in.data(), in.size(), &req) == kvt::calls::ParseResult::kOk;
      whole.push_back(ok);
      if (ok && req.data) tpfree(req.data);
      char reply[kvt::calls::kReplyHeaderSize];
      kvt::calls::EncodeReplyHead(
          reply,
          {i < kPassOns ? kvt::calls::kStatusNotExecuted : kvt::calls::kStatusReplied, TPSUCCESS,
           0},
          0);
      send(fd, reply, sizeof reply, MSG_NOSIGNAL);
      close(fd);
    }
  });
  Buf b;
  b.Set(T_DATA, "x");
  CallResult r = Call("FAKE", b);
  fake.join();
  close(listener);
  EXPECT_EQ(r.rc, 0) << tpstrerror(r.err);
  EXPECT_EQ(whole, std::vector<bool>(kPassOns + 1, true));
}

}  // namespace
