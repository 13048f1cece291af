// Servers coming and going: a stop under load, a kill and a restart, and two
// servers that share their services.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "calls_fixture.hpp"

extern char** environ;

namespace {

using namespace callstest;
using namespace std::chrono_literals;

class LifecycleTest : public ServerTest {
 protected:
  std::set<std::string> Entries(const std::string& sub) const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(rundir_ + "/" + sub, ec))
      names.insert(e.path().filename().string());
    return names;
  }
  // The pids that answered SVCA over n fresh connections.
  std::set<long> Responders(int n) {
    std::set<long> pids;
    for (int i = 0; i < n; ++i) {
      Buf b;
      EXPECT_EQ(Call("SVCA", b).rc, 0) << tpstrerror(tperrno);
      pids.insert(b.Long(T_PID));
      tpterm();
    }
    return pids;
  }
};

TEST_F(LifecycleTest, SigtermLetsTheCallInProgressFinish) {
  auto srv = StartServer();
  std::atomic<int> rc{99};
  std::thread caller([&rc] {
    Buf b;
    b.Set(T_SLEEP, 800L).Set(T_DATA, "slow one");
    rc = Call("SLOW", b).rc;
    if (b.Str(T_DATA) != "slow one") rc = 98;
  });
  ASSERT_TRUE(srv->WaitFor("slow start"));
  srv->Signal(SIGTERM);
  caller.join();
  EXPECT_EQ(rc.load(), 0) << tpstrerror(tperrno);
  auto r = srv->Wait();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("slow start\ndone\n"), std::string::npos) << r.out;
  Buf b;
  EXPECT_EQ(Call("ECHO", b).err, TPENOENT);
  EXPECT_TRUE(Entries("srv").empty());
  EXPECT_TRUE(Entries("svc").empty());
}

TEST_F(LifecycleTest, KilledServerBreaksNothingAndRestarts) {
  auto first = StartServer();
  Buf b;
  ASSERT_EQ(Call("ECHO", b).rc, 0);  // this thread now holds a connection
  first->Signal(SIGKILL);
  first->Wait();
  EXPECT_EQ(Call("ECHO", b).err, TPENOENT);

  auto second = StartServer();
  b.Set(T_DATA, "again");
  ASSERT_EQ(Call("ECHO", b).rc, 0) << tpstrerror(tperrno);
  EXPECT_EQ(b.Str(T_DATA), "again");
  // What the killed server left behind is gone.
  EXPECT_EQ(Entries("srv"), std::set<std::string>{std::to_string(second->pid()) + ".sock"});
  EXPECT_EQ(Entries("svc/ECHO"), std::set<std::string>{std::to_string(second->pid())});
}

TEST_F(LifecycleTest, TwoServersShareTheirServicesAndCoverForEachOther) {
  auto a = StartServer();
  auto b = StartServer();
  std::set<long> both{a->pid(), b->pid()};
  EXPECT_EQ(Responders(30), both);

  a->Signal(SIGKILL);
  a->Wait();
  EXPECT_EQ(Responders(10), std::set<long>{b->pid()});
}

// Connects the calling thread's calls of `svc` to the server `pid` (a client
// keeps its connection per service); false when fresh connections never reach it.
bool PinTo(const char* svc, long pid) {
  for (int i = 0; i < 100; ++i) {
    tpterm();
    Buf b;
    b.Set(T_DATA, "nothing");
    if (Call(svc, b).rc == 0 && b.Long(T_PID) == pid) return true;
  }
  return false;
}

// What OFFERS did with `action` on the server this thread is pinned to.
struct OfferResult {
  long pid, count, result;
};
OfferResult Offers(const std::string& action) {
  Buf b;
  b.Set(T_DATA, action);
  EXPECT_EQ(Call("OFFERS", b).rc, 0) << tpstrerror(tperrno);
  return {b.Long(T_PID), b.Long(T_COUNT), b.Long(T_RESULT)};
}

TEST_F(LifecycleTest, AServerStepsAsideOnlyWhileAnotherOffersTheService) {
  auto a = StartServer();
  auto b = StartServer();
  // This thread holds a connection to a for SVCA; the steps run on another.
  ASSERT_TRUE(PinTo("SVCA", a->pid()));
  auto on = [](long pid, const std::string& action) {
    OfferResult r{};
    std::thread t([&] {
      EXPECT_TRUE(PinTo("OFFERS", pid));
      r = Offers(action);
      tpterm();
    });
    t.join();
    EXPECT_EQ(r.pid, pid);
    return r;
  };

  OfferResult r = on(a->pid(), "withdraw SVCA");
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.result, 1);
  // The request on the connection kept to a is run by b, not refused.
  Buf held;
  ASSERT_EQ(Call("SVCA", held).rc, 0) << tpstrerror(tperrno);
  EXPECT_EQ(held.Long(T_PID), b->pid());
  EXPECT_EQ(Responders(10), std::set<long>{b->pid()});
  // Other services of a are untouched.
  Buf echo;
  ASSERT_TRUE(PinTo("OFFERS", a->pid()));
  EXPECT_EQ(Call("ECHO", echo).rc, 0);
  tpterm();

  // b is the last to offer SVCA: it keeps it.
  r = on(b->pid(), "withdraw SVCA");
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(Responders(5), std::set<long>{b->pid()});
  EXPECT_EQ(on(a->pid(), "withdraw SVCA").result, -TPENOENT);

  // Offered again, a serves again; a server that died does not count as one
  // that offers the service.
  EXPECT_EQ(on(a->pid(), "offer SVCA").result, 0);
  EXPECT_EQ(Responders(30), (std::set<long>{a->pid(), b->pid()}));
  b->Signal(SIGKILL);
  b->Wait();
  r = on(a->pid(), "withdraw SVCA");
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(Responders(5), std::set<long>{a->pid()});
}

TEST_F(LifecycleTest, ServersWithdrawingAtOnceLeaveOneOfThemOffering) {
  auto a = StartServer();
  auto b = StartServer();
  const long pids[] = {a->pid(), b->pid()};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ready{0};
    OfferResult results[2]{};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        // One after the other: the servers are taken in turn across the
        // process, so two threads pinning in step could each keep missing.
        while (ready < i) std::this_thread::yield();
        EXPECT_TRUE(PinTo("OFFERS", pids[i]));
        EXPECT_EQ(Offers("offer ECHO").result, 0);
        ++ready;
        while (ready < 2) std::this_thread::yield();
        results[i] = Offers("withdraw ECHO");
        tpterm();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(results[0].result + results[1].result, 1)
        << results[0].result << " " << results[1].result;
    Buf echo;
    EXPECT_EQ(Call("ECHO", echo).rc, 0) << tpstrerror(tperrno);
    tpterm();
  }
}

TEST_F(LifecycleTest, StoppingOneOfTwoServersUnderLoadLosesNoCall) {
  auto a = StartServer();
  auto b = StartServer();
  std::atomic<bool> running{true};
  std::atomic<int> ok{0}, failed{0}, last_error{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (running) {
        Buf buf;
        buf.Set(T_DATA, "load");
        CallResult r = Call("ECHO", buf);
        if (r.rc == 0 && buf.Str(T_DATA) == "load") {
          ++ok;
        } else {
          ++failed;
          last_error = r.err;
        }
      }
      tpterm();
    });
  }
  std::this_thread::sleep_for(300ms);
  a->Signal(SIGTERM);
  auto r = a->Wait();
  std::this_thread::sleep_for(300ms);
  running = false;
  for (auto& th : threads) th.join();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(failed.load(), 0) << tpstrerror(last_error);
  EXPECT_GT(ok.load(), 0);
}

// The test server with its standard output into a pipe that the test reads, as
// under a supervisor: stdio buffers such output fully.
class PipedServer {
 public:
  explicit PipedServer(const std::string& bin) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    out_ = fds[0];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
  }
  ~PipedServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  PipedServer(const PipedServer&) = delete;
  PipedServer& operator=(const PipedServer&) = delete;

  // Reads until `text` has arrived, the pipe ends or `limit` passes (0: takes
  // only what is there already); all read so far.
  const std::string& ReadUntil(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (got_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) break;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  int Stop() {
    kill(pid_, SIGTERM);
    int status = -1;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string got_;
};

// Output that a service printed reaches a pipe by itself within moments, not
// when a buffer fills or the process ends: also while the call that printed it
// still waits; and a stop loses none.
TEST_F(LifecycleTest, PrintedLinesReachAPipeSoonAlsoWhileTheCallWaitsAndAllOfThemOnStop) {
  PipedServer srv(Bin("calls_testsrv"));
  ASSERT_NE(srv.ReadUntil("ready\n", 30s).find("ready\n"), std::string::npos);
  for (const char* line : {"first reading", "second reading"}) {
    Buf b;
    b.Set(T_DATA, line);
    ASSERT_EQ(Call("PRINT", b).rc, 0) << tpstrerror(tperrno);
    std::string want = std::string(line) + "\n";
    EXPECT_NE(srv.ReadUntil(want, 20s).find(want), std::string::npos) << line;
  }
  // The bound is milliseconds; the call waits seconds after it printed.
  std::atomic<bool> replied{false};
  std::thread waiting([&replied] {
    Buf b;
    b.Set(T_DATA, "while waiting").Set(T_SLEEP, 4000L);
    EXPECT_EQ(Call("PRINT", b).rc, 0) << tpstrerror(tperrno);
    replied = true;
  });
  const std::string& seen = srv.ReadUntil("while waiting\n", 3s);
  EXPECT_NE(seen.find("while waiting\n"), std::string::npos);
  EXPECT_FALSE(replied.load()) << "the line came only with the reply";
  waiting.join();
  // Calls back to back, then a stop at once: every line is there, in order.
  for (const char* line : {"a", "b", "c"}) {
    Buf b;
    b.Set(T_DATA, line);
    ASSERT_EQ(Call("PRINT", b).rc, 0) << tpstrerror(tperrno);
  }
  int status = srv.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string& out = srv.ReadUntil("<never>", 5s);
  EXPECT_NE(out.find("first reading\nsecond reading\nwhile waiting\na\nb\nc\ndone\n"),
            std::string::npos)
      << out;
}

}  // namespace

namespace {

// Options before "--" that the runtime does not know are warned about by name only:
// their values may be a program's secrets typed on the wrong side.
TEST_F(LifecycleTest, UnknownServerOptionsAreNamedWithoutTheirValues) {
  auto srv = StartServer({"-c", "u:Secret-1@tcp(h:1)/db", "--connstring=u:Secret-2@/db",
                          "-cu:Secret-3@/db", "-\nkvt: forged", "--"});
  srv->Signal(SIGTERM);
  auto r = srv->Wait();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err.find("Secret"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\nkvt: forged"), std::string::npos) << r.err;
  for (const char* line : {"option \"-c\"\n", "option \"--connstring\"\n",
                           "argument that is no option\n", "option \"-\\0a\"\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << " in " << r.err;
}

}  // namespace
