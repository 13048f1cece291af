// heatrecsv under a supervisor's notify socket, as systemd runs a Type=notify
// unit with a watchdog: readiness only once HEATREC is offered, pings at least
// every half period while the loop turns and while a call on a frozen
// database is inside its bound, none once the call outlives it, SIGHUP
// survived, STOPPING=1 at the stop; with its output taken for the journal,
// failure lines carry their priority.
#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "harness.hpp"
#include "kvt/calls.h"
#include "posix/unique_fd.hpp"
#include "testsupport/testdb.hpp"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;

// The supervisor's end: an abstract datagram socket, read by a thread that
// keeps each message with the time it came.
class NotifySocket {
 public:
  struct Message {
    std::string text;
    Clock::time_point at;
    bool offered;  // HEATREC was offered by the server when it came
  };

  explicit NotifySocket(std::string offer_link_dir) : offer_dir_(std::move(offer_link_dir)) {
    name_ = "@heatrec-supervision-" + std::to_string(getpid());
    fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), len), 0);
    timeval tv{0, 50'000};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_ = std::thread([this] { Read(); });
  }
  ~NotifySocket() {
    stop_ = true;
    reader_.join();
  }

  const std::string& name() const { return name_; }
  void SetServer(int pid) { pid_ = pid; }
  std::vector<Message> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The pings that came in [from, to).
  std::vector<Clock::time_point> Pings(Clock::time_point from, Clock::time_point to) {
    std::vector<Clock::time_point> at;
    for (const Message& m : Messages()) {
      if (m.text == "WATCHDOG=1" && m.at >= from && m.at < to) at.push_back(m.at);
    }
    return at;
  }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      for (const Message& m : Messages()) {
        if (m.text == text) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  void Read() {
    char buf[512];
    while (!stop_) {
      const ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) continue;
      Message m{std::string(buf, static_cast<size_t>(n)), Clock::now(), false};
      m.offered = std::filesystem::exists(offer_dir_ + "/" + std::to_string(pid_.load()));
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(m));
    }
  }

  std::string name_;
  std::string offer_dir_;
  std::atomic<int> pid_{0};
  posix::UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Message> messages_;
  std::thread reader_;
};

// The longest gap between pings, counting from `from` to the first and from
// the last to `to`.
std::chrono::milliseconds LongestGap(const std::vector<Clock::time_point>& pings,
                                     Clock::time_point from, Clock::time_point to) {
  Clock::duration gap{0};
  Clock::time_point last = from;
  for (const auto& at : pings) {
    gap = std::max(gap, at - last);
    last = at;
  }
  gap = std::max(gap, to - last);
  return std::chrono::duration_cast<std::chrono::milliseconds>(gap);
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Supervision, ReadyWhenOfferedPingsWhileHealthyAndStopsPingingWhenACallOutlivesItsBound) {
  const auto& db = testsupport::GetTestDb();
  ResetTable();
  RunDir run;
  NotifySocket notify(run.path() + "/svc/HEATREC");
  // Without a read limit a call's insert counts as long as a caller waits
  // (KVT_CALLTIMEOUT, 4 s here), settling 1 s, the failover's question 2 s.
  constexpr auto kBound = 7s;
  constexpr std::chrono::milliseconds kPeriod = 1s;
  testsupport::Env env = run.Env();
  env.push_back("NOTIFY_SOCKET=" + notify.name());
  env.push_back("WATCHDOG_USEC=" + std::to_string(std::chrono::microseconds(kPeriod).count()));
  env.push_back("KVT_CALLTIMEOUT=4");
  // Standard output taken for the journal, as systemd names it.
  const std::string dsn = db.Dsn("settleTimeout=1s");
  auto server = std::make_unique<testsupport::Child>(
      std::vector<std::string>{
          "/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec \"$0\" \"$@\"",
          Bin("heatrecsv"), "--", "-c", dsn},
      env);
  notify.SetServer(server->pid());
  ASSERT_TRUE(WaitAdvertised(run, *server, 30s)) << server->Out() << server->Err();
  ASSERT_TRUE(notify.WaitFor("READY=1", 10s)) << server->Out() << server->Err();
  for (const auto& m : notify.Messages()) {
    if (m.text == "READY=1") {
      EXPECT_TRUE(m.offered) << "READY=1 before HEATREC was offered";
    }
  }

  // Idle and serving, the loop turns: a ping at least every half period.
  const auto idle_from = Clock::now();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(CallHeatrec("supervised-1"), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_LE(LongestGap(notify.Pings(idle_from, Clock::now()), idle_from, Clock::now()),
            kPeriod / 2);

  // SIGHUP neither stops the server nor changes its socket.
  const std::string sock = run.path() + "/srv/" + std::to_string(server->pid()) + ".sock";
  const ino_t before = InodeOf(sock);
  ASSERT_NE(before, 0u);
  server->Signal(SIGHUP);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(server->Running());
  EXPECT_EQ(InodeOf(sock), before);
  EXPECT_EQ(CallHeatrec("supervised-2"), 0);

  // A request without F_TAG: its failure line carries a warning's priority.
  {
    char* request = tpalloc("UBF", nullptr, 1024);
    char* reply = tpalloc("UBF", nullptr, 1024);
    long len = 0;
    EXPECT_EQ(tpcall("HEATREC", request, 0, &reply, &len, 0), -1);
    EXPECT_EQ(tperrno, TPESVCFAIL);
    tpfree(request);
    tpfree(reply);
  }
  EXPECT_TRUE(server->WaitFor("\n<4>Failed to get F_TAG: ", 5s)) << server->Out();
  EXPECT_EQ(server->Out().find("<4>Incoming request"), std::string::npos)
      << "a plain line got a priority";

  // The database frozen under a call: pings go on while the call is inside
  // its bound, and end once it outlives it.
  FrozenDatabase frozen;
  const auto call_from = Clock::now();
  auto call = std::async(std::launch::async, [] { return CallHeatrec("supervised-frozen", 30); });
  ASSERT_TRUE(server->WaitFor("tag = supervised-frozen,", 5s));
  std::this_thread::sleep_until(call_from + kBound + 3s);
  const auto inside = call_from + kBound - 500ms;
  EXPECT_LE(LongestGap(notify.Pings(call_from, inside), call_from, inside), kPeriod / 2);
  const auto outlived = call_from + kBound + 500ms;
  EXPECT_TRUE(notify.Pings(outlived, Clock::now()).empty())
      << "pings went on after the call outlived its bound";
  frozen.Thaw();
  EXPECT_EQ(call.get(), 0);
  // The call over, the pings are back.
  const auto thawed = Clock::now();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(notify.Pings(thawed, Clock::now()).empty());

  server->Signal(SIGTERM);
  const auto result = server->Wait(30s);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE(result.out.find("Server shutting down...\n"), std::string::npos);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 1s));
}

}  // namespace
}  // namespace faults
