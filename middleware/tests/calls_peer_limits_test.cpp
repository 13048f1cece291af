// Peers that try to pin a server's memory or descriptors: requests announced
// far larger than what they send, partial requests up to the memory cap, more
// connections than the server may hold, and connections left idle. Ordinary
// callers must be served all along.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "calls/frame.hpp"
#include "calls_fixture.hpp"

namespace {

using namespace callstest;
using namespace std::chrono_literals;

// Resident memory of a process in KiB.
long RssKib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int OpenDescriptors(int pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The head of an ECHO request that announces `total` bytes in all.
std::string Announcing(uint32_t total) {
  std::string f = RequestFrame("ECHO", "");
  std::memcpy(f.data() + 4, &total, sizeof total);
  return f;
}

// Sends what the server takes; the server may close the connection midway.
void SendWhatGoesThrough(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

class PeerLimitsTest : public ServerTest {
 protected:
  // The test server under `launcher` (a command that runs its arguments),
  // with these settings added to the environment.
  std::unique_ptr<Child> StartLimited(const testsupport::Env& extra,
                                      std::vector<std::string> launcher = {}) {
    launcher.push_back(Bin("calls_testsrv"));
    testsupport::Env e = env();
    e.insert(e.end(), extra.begin(), extra.end());
    auto child = std::make_unique<Child>(launcher, e);
    EXPECT_TRUE(child->WaitFor("ready")) << child->Out() << child->Err();
    return child;
  }
  static void ExpectEchoWorks(const char* when) {
    Buf b;
    b.Set(T_DATA, when);
    CallResult r = Call("ECHO", b);
    EXPECT_EQ(r.rc, 0) << when << ": " << tpstrerror(r.err);
    EXPECT_EQ(b.Str(T_DATA), when);
  }
};

TEST_F(PeerLimitsTest, AnnouncedSizesTakeNoMemoryUntilTheBytesArrive) {
  auto srv = StartServer();
  ExpectEchoWorks("before");
  const long before = RssKib(srv->pid());
  std::vector<std::unique_ptr<RawConnection>> peers;
  for (int i = 0; i < 16; ++i) {
    peers.push_back(std::make_unique<RawConnection>(SocketOf(*srv)));
    peers.back()->Send(Announcing(kvt::calls::kMaxFrameSize));
  }
  // The headers are read by now; then each peer sends one byte more.
  ExpectEchoWorks("while 16 peers announce 64 MiB each");
  for (auto& peer : peers) peer->Send("x");
  ExpectEchoWorks("after one byte more from each");
  std::this_thread::sleep_for(200ms);
  const long grown = RssKib(srv->pid()) - before;
  EXPECT_LT(grown, 16 * 1024) << "KiB taken for 16 requests that sent one byte each";
}

TEST_F(PeerLimitsTest, BytesHeldForUnfinishedRequestsHaveACap) {
  auto srv = StartLimited({"KVT_MAXPENDING=6291456"});
  const std::string sock = SocketOf(*srv);
  const uint32_t announce = kvt::calls::kMaxFrameSize;
  const std::string part = Announcing(announce) + std::string(1536 << 10, 'p');
  // Two partial requests of 1.5 MiB (2 MiB of buffer each) fit under 6 MiB;
  // one of 3 MiB more would not, and it is the largest: it is closed.
  RawConnection first(sock), second(sock), greedy(sock), third(sock);
  first.Send(part);
  second.Send(part);
  ExpectEchoWorks("under the cap");
  SendWhatGoesThrough(greedy.fd(), Announcing(announce) + std::string(3 << 20, 'g'));
  EXPECT_EQ(greedy.Receive(), "<closed>");
  EXPECT_TRUE(srv->WaitFor("KVT_MAXPENDING", 5s, /*in_err=*/true)) << srv->Err();

  // At the cap, an ordinary call still goes through: the largest partial
  // request gives way to it. The report is not repeated at once.
  third.Send(part);
  ExpectEchoWorks("at the cap");
  EXPECT_EQ(first.Receive(), "<closed>");
  EXPECT_EQ(Count(srv->Err(), "KVT_MAXPENDING"), 1) << srv->Err();

  // What the partial requests held is given back when they leave: a whole
  // request of 3 MiB and its reply then fit.
  second.Close();
  third.Close();
  ExpectEchoWorks("after the partial requests left");
  char* big = tpalloc("UBF", nullptr, 4 << 20);
  ASSERT_NE(big, nullptr);
  std::string text(3 << 20, 'z');
  ASSERT_EQ(CBchg(big, T_DATA, 0, text.c_str(), 0, BFLD_STRING), 0);
  long len = 0;
  EXPECT_EQ(tpcall("ECHO", big, 0, &big, &len, 0), 0) << tpstrerror(tperrno);
  tpfree(big);
}

TEST_F(PeerLimitsTest, AtTheDescriptorLimitOrdinaryCallersAreStillServed) {
  // 64 descriptors for the server; another process holds 100 idle connections.
  auto srv = StartLimited({}, {"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\""});
  const int pid = srv->pid();
  const int baseline = OpenDescriptors(pid);
  std::vector<std::unique_ptr<RawConnection>> hogs;
  for (int i = 0; i < 100; ++i) hogs.push_back(std::make_unique<RawConnection>(SocketOf(*srv)));
  std::this_thread::sleep_for(300ms);

  tpsettimeout(5);
  ExpectEchoWorks("with 100 idle connections held");
  std::this_thread::sleep_for(1s);
  ExpectEchoWorks("a second time");
  // Reported, but not for every connection it had to close or refuse.
  const std::string err = srv->Err();
  EXPECT_GE(Count(err, "kvt: out of descriptors"), 1) << err;
  EXPECT_LE(Count(err, "kvt: "), 2) << err;

  // Once the holder lets go, the server is back to its own descriptors plus
  // the one connection of this thread: the reserve it uses did not leak.
  hogs.clear();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (OpenDescriptors(pid) > baseline + 1 && std::chrono::steady_clock::now() < deadline) {
    ExpectEchoWorks("while the holder leaves");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(OpenDescriptors(pid), baseline + 1);
}

TEST_F(PeerLimitsTest, IdleConnectionsAreClosedAndCallersReconnectUnnoticed) {
  auto srv = StartLimited({"KVT_IDLETIMEOUT=1"});
  const std::string sock = SocketOf(*srv);
  ExpectEchoWorks("first call");
  RawConnection silent(sock), stalled(sock);
  stalled.Send(Announcing(4096) + "partial");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.Receive(), "<closed>");
  EXPECT_EQ(stalled.Receive(), "<closed>");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);

  // This thread's own connection was closed meanwhile too: the next call
  // connects again without the caller seeing anything of it.
  ExpectEchoWorks("after the server closed the idle connection");
  // A call that takes longer than the idle limit is no idleness.
  Buf slow;
  slow.Set(T_SLEEP, 1500L).Set(T_DATA, "slow");
  EXPECT_EQ(Call("SLOW", slow).rc, 0) << tpstrerror(tperrno);
  EXPECT_EQ(srv->Err(), "");
}

}  // namespace
