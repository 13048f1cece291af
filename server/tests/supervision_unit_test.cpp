// What heatrecsv tells its supervisor and the journal, without a server: the
// notify datagrams, when the watchdog is fed, a call's bound, and how the
// journal is recognised and spoken to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "journal.hpp"
#include "posix/unique_fd.hpp"
#include "supervisor.hpp"
#include "testsupport/process.hpp"

namespace {

using namespace std::chrono_literals;

// A datagram (or stream) socket bound to a path or an abstract name ("@...").
posix::UniqueFd Bound(const std::string& name, int type) {
  // The name must not be empty and has to fit sun_path, with one byte left over for a path's
  // closing NUL, which the zeroed address supplies.
  posix::UniqueFd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // The length decides which name is bound. A path counts its NUL, so "/ab" adds 4 bytes to the
  // offset; an abstract name counts exactly its own bytes, so "@ab" adds 3, since a further zero
  // would become part of the name and senders would miss it.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                          (name[0] == '@' ? 0 : 1));
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len), 0) << name;
  return fd;
}

// Takes one waiting datagram without blocking, so a missing message fails the comparison instead
// of hanging the test. Nothing waiting and an error both give "".
std::string Received(int fd) {
  char buf[256];
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(SupervisionTest, NotifyReachesAPathAndAnAbstractNameAndRefusesWhatIsNoAddress) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/notify";
  // Abstract names have no directory to keep them apart, so the pid separates test runs going on
  // at the same time.
  const std::string abstract = "@heatrec-notify-" + std::to_string(getpid());
  for (const std::string& name : {path, abstract}) {
    posix::UniqueFd server = Bound(name, SOCK_DGRAM);
    EXPECT_TRUE(supervisor::SendNotify(name, "READY=1")) << name;
    EXPECT_EQ(Received(server.get()), "READY=1") << name;
  }
  // The last one is 201 bytes, more than sun_path holds.
  for (const std::string& bad :
       std::vector<std::string>{"", "@", "relative/path", "/" + std::string(200, 'x')}) {
    EXPECT_FALSE(supervisor::SendNotify(bad, "READY=1")) << bad;
  }
  // A well-formed path where no socket is bound: the failure comes from sending, not from the form
  // of the name.
  EXPECT_FALSE(supervisor::SendNotify(dir.path() + "/nobody", "READY=1"));
}

TEST(SupervisionTest, HealthyWhileTheLoopTurnsOrTheCallIsInsideItsBound) {
  const int64_t stall = std::chrono::milliseconds(supervisor::kLoopStall).count();
  struct Case {
    const char* name;
    int64_t now, turned, call_since, bound;
    bool healthy;
  };
  // A call_since of 0 means no call is running, and then only the time since the last turn counts.
  // In a call only its bound counts: since 95'000 makes 5'000 ms, still healthy; since 94'999
  // makes 5'001, unhealthy although the loop turned 1 ms ago.
  const std::vector<Case> cases = {
      {"idle, turned just now", 100'000, 99'000, 0, 5'000, true},
      {"idle, turned at the edge of the stall", 100'000, 100'000 - stall, 0, 5'000, true},
      {"idle, loop stuck", 100'000, 100'000 - stall - 1, 0, 5'000, false},
      {"in a call inside its bound, loop long unturned", 100'000, 1'000, 96'000, 5'000, true},
      {"in a call at its bound", 100'000, 1'000, 95'000, 5'000, true},
      {"in a call past its bound", 100'000, 99'999, 94'999, 5'000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(supervisor::Healthy(c.now, c.turned, c.call_since, c.bound), c.healthy) << c.name;
  }
}

// With every limit given the bound is their sum, 5 + 30 + 30 + 10 + 2 = 77 s. If one of the first
// three is missing, the caller's 20 s replaces all three: 20 + 10 + 2 = 32 s.
TEST(SupervisionTest, ACallsBoundIsItsLimitsAndTheCallersWaitWhereOneIsMissing) {
  struct Case {
    const char* dsn;
    std::chrono::milliseconds bound;
  };
  // Settling is 5 s unless the connection string says otherwise; the
  // failover's question adds 2 s.
  const std::vector<Case> cases = {
      {"u:p@tcp(h:1)/d?timeout=5s&readTimeout=30s&writeTimeout=30s&settleTimeout=10s", 77s},
      {"u:p@tcp(h:1)/d?timeout=1s&readTimeout=2s&writeTimeout=3s", 13s},
      {"u:p@tcp(h:1)/d?timeout=5s&readTimeout=30s&settleTimeout=10s", 20s + 10s + 2s},
      {"u:p@tcp(h:1)/d", 20s + 5s + 2s},
      {"u:p@tcp(h:1)/d?timeout=1s&readTimeout=1s&writeTimeout=1s&settleTimeout=0", 5s},
  };
  for (const Case& c : cases) {
    const auto [settings, err] = db::ParseConnectionString(c.dsn);
    ASSERT_FALSE(err) << c.dsn;
    // Bare counts are compared, so both sides have to be in milliseconds: 77s is held as 77000.
    EXPECT_EQ(supervisor::CallBound(settings, 20s).count(), c.bound.count()) << c.dsn;
  }
}

TEST(JournalTest, OnlyTheStreamNamedByJournalStreamIsTheJournal) {
  testsupport::TempDir dir;
  const std::string file = dir.path() + "/out";
  posix::UniqueFd fd(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  struct stat st {};
  ASSERT_EQ(fstat(fd.get(), &st), 0);
  // The stream is identified by device and inode, in decimal with a colon between, so the test can
  // pass off an ordinary file as the journal.
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  EXPECT_TRUE(journal::IsJournal(mine.c_str(), fd.get()));
  // The match has to be whole: a neighbouring inode, trailing text or an inode without its device
  // is refused.
  for (const std::string& bad :
       std::vector<std::string>{other, "", "junk", mine + "x", std::to_string(st.st_ino)}) {
    EXPECT_FALSE(journal::IsJournal(bad.c_str(), fd.get())) << bad;
  }
  EXPECT_FALSE(journal::IsJournal(nullptr, fd.get()));
  // Off the journal, the lines carry nothing.
  EXPECT_STREQ(journal::Prefix(journal::Priority::kErr), "");
}

TEST(JournalTest, AStreamOfItsOwnSaysWhoWritesAndThatItsLinesAreWarnings) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/stdout";
  // Listening has to come before OpenStream. The connection then waits in the backlog, which lets
  // a single thread connect first and accept afterwards.
  posix::UniqueFd listener = Bound(path, SOCK_STREAM);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  const std::string head = journal::StreamHead("heatrecsv", journal::Priority::kWarning);
  // The 4 is syslog's number for a warning; the empty second line is part of the head.
  EXPECT_EQ(head, "heatrecsv\n\n4\n1\n0\n0\n0\n");
  posix::UniqueFd stream(journal::OpenStream(path, head));
  ASSERT_TRUE(stream);
  posix::UniqueFd peer(accept(listener.get(), nullptr, nullptr));
  const std::string line = "kvt: a warning\n";
  ASSERT_EQ(write(stream.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // Closing the writing end gives the loop below its end of file; with it open, the last read
  // would block.
  stream.reset();
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(peer.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  EXPECT_EQ(got, head + line);
  EXPECT_EQ(journal::OpenStream(dir.path() + "/none", head), -1);
}

}  // namespace
