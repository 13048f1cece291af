// Opening a connection: dials that would leave the client talking to itself, time
// limits below a millisecond, and the bound on a server that never greets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "connection.hpp"
#include "fake_server.hpp"
#include "log_capture.hpp"

namespace db {
namespace {

using namespace std::chrono_literals;
using testing::FakePeer;
using testing::FakeServer;

// Whatever `body` returns, or why there is nothing: it runs in a child process,
// which is killed when it takes longer than `limit`.
struct ChildOutcome {
  bool finished = false;
  int status = -1;
  std::string text;
};

ChildOutcome RunInChild(const std::function<std::string()>& body, std::chrono::seconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = body();
    const ssize_t ignored = ::write(fds[1], text.data(), text.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[512];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      outcome.finished = true;
      break;
    }
    outcome.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (outcome.finished && WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  return outcome;
}

// Brings the loopback of the process's network namespace up; returns the
// datagram socket used for it, or -1 with *why set.
int LoopbackUp(std::string* why) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    *why = "loopback flags";
    return -1;
  }
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
    *why = "loopback up";
    return -1;
  }
  return s;
}

// Moves the calling process into a network namespace of its own whose loopback is
// up and whose local port range is the single port `port`. Empty on success.
std::string PrivateNetworkWithOnePort(int port) {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  std::string why;
  const int s = LoopbackUp(&why);
  if (s < 0) return why;
  ::close(s);
  std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range << port << " " << port << "\n";
  range.close();
  if (!range) return "local port range";
  return "";
}

TEST(DialTest, AConnectionToItselfIsARefusedDial) {
  // With the database's port the only local port and nothing listening there, the
  // kernel gives the dial that port as its source and the SYN meets itself.
  constexpr int kPort = 40000;
  const ChildOutcome child = RunInChild(
      [] {
        if (std::string why = PrivateNetworkWithOnePort(kPort); !why.empty()) {
          return "skip: " + why;
        }
        auto [settings, perr] = ParseConnectionString("u@tcp(127.0.0.1:40000)/db");
        if (perr) return perr.message();
        auto [conn, err] = Connection::Open(settings);
        if (conn) return std::string("connected");
        // The port is free again at once for a server that does not reuse addresses.
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          return err.message() + "; port still taken: " + std::strerror(errno);
        }
        ::close(s);
        return err.message();
      },
      20s);
  ASSERT_TRUE(child.finished) << "the dial never came back";
  if (child.text.rfind("skip: ", 0) == 0) GTEST_SKIP() << "no private network: " << child.text;
  EXPECT_EQ(child.text, "dial tcp 127.0.0.1:40000: connect: Connection refused");
}

// Moves the calling process into network and mount namespaces of its own,
// whose loopback is up and whose resolv.conf names one name server on it that
// never answers: a socket that takes the queries and reads none. Empty on
// success; both namespaces end with the process.
std::string NetworkWithASilentNameServer(const std::string& scratch) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return std::string("unshare: ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts";
  std::string why;
  // Kept open to the end: the silent name server.
  const int s = LoopbackUp(&why);
  if (s < 0) return why;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "bind port 53";
  const std::string conf = scratch + "/resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind resolv.conf: ") + std::strerror(errno);
  return "";
}

// A name whose name server does not answer is a dial error within the dial's
// time limit, whether `timeout` sets it or a settle's deadline, and the lookup
// leaves no thread behind; /etc/hosts still answers at once.
TEST(DialTest, ANameLookupEndsWithinTheDialLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
  char scratch[] = "/tmp/heatrec-dns-XXXXXX";
  ASSERT_NE(::mkdtemp(scratch), nullptr);
  const ChildOutcome child = RunInChild(
      [&scratch] {
        if (std::string why = NetworkWithASilentNameServer(scratch); !why.empty()) {
          return "skip: " + why;
        }
        using Clock = std::chrono::steady_clock;
        std::string out;
        struct Case {
          const char* dsn;
          std::chrono::seconds deadline;  // zero: none beside the settings
          bool search;                    // resolv.conf has a search list
        } cases[] = {
            {"u@tcp(db2.example:3306)/db?timeout=2s", 0s, false},
            {"u@tcp(db2.example:3306)/db", 2s, false},
            {"u@tcp(db2.example:3306)/db?timeout=30s", 1s, false},
            {"u@tcp(localhost:1)/db?timeout=2s", 0s, false},
            // A search list makes the resolver ask for the name as it is and
            // with the first domain, in either order, each time waiting.
            {"u@tcp(db2.example:3306)/db?timeout=2s", 0s, true},
            {"u@tcp(db2:3306)/db", 2s, true},
        };
        for (const Case& c : cases) {
          // Written in place, so that the bound file shows the new text.
          std::ofstream(std::string(scratch) + "/resolv.conf")
              << "nameserver 127.0.0.1\n"
              << (c.search ? "search a.example b.example\n" : "")
              << "options timeout:5 attempts:2\n";
          auto [settings, perr] = ParseConnectionString(c.dsn);
          if (perr) return perr.message();
          const auto start = Clock::now();
          auto [conn, err] = Connection::Open(
              settings, c.deadline.count() > 0 ? start + c.deadline : Clock::time_point::max());
          const auto took =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
          out += err.message() + " in " + std::to_string(took.count() / 500 * 500) + " ms\n";
        }
        // What the lookups leave: the test's own thread, and nothing else.
        int threads = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("Threads:", 0) == 0) threads = std::stoi(line.substr(8));
        }
        return out + "threads " + std::to_string(threads);
      },
      60s);
  std::filesystem::remove_all(scratch);
  ASSERT_TRUE(child.finished) << "the dial never came back";
  if (child.text.rfind("skip: ", 0) == 0) GTEST_SKIP() << "no private network: " << child.text;
  const std::string unknown = "dial tcp db2.example:3306: lookup db2.example: ";
  const std::string again = ::gai_strerror(EAI_AGAIN);
  // Rounded down to half seconds: 2 s, 2 s and 1 s, each within 500 ms past.
  EXPECT_EQ(child.text, unknown + again + " in 2000 ms\n" + unknown + again + " in 2000 ms\n" +
                            unknown + again + " in 1000 ms\n" +
                            "dial tcp localhost:1: connect: Connection refused in 0 ms\n" +
                            unknown + again + " in 2000 ms\n" + "dial tcp db2:3306: lookup db2: " +
                            again + " in 2000 ms\n" + "threads 1");
}

TEST(DialTest, LimitsBelowAMillisecondAreTriedBeforeTheyExpire) {
  FakeServer server([](FakePeer& peer, int) {
    if (!peer.Login()) return;
    while (peer.Read().ok) {
    }
  });
  // A write limit of 1ns has run out before the first send, but a handshake
  // response fits an empty send buffer at once.
  for (const char* params : {"timeout=1ms", "timeout=900us", "writeTimeout=1ns"}) {
    auto [settings, perr] = ParseConnectionString(server.Dsn(params));
    ASSERT_FALSE(perr) << perr.message();
    auto [conn, err] = Connection::Open(settings);
    EXPECT_FALSE(err) << params << ": " << err.message();
  }
}

TEST(DialTest, ASetUpWithoutLimitsOfItsOwnIsStillBounded) {
  // Accepts and never greets; gives up after five quiet seconds.
  FakeServer server([](FakePeer& peer, int) { peer.Read(); });
  {
    auto [settings, perr] = ParseConnectionString(server.Dsn());
    ASSERT_FALSE(perr) << perr.message();
    auto [socket, derr] = RawSocket::Dial(settings);
    ASSERT_FALSE(derr) << derr.message();
    testing::LogCapture quiet;
    auto [conn, err] = Connection::Setup(std::move(socket), settings, "", 200ms);
    EXPECT_EQ(err.message(), "read tcp " + server.Address() + ": i/o timeout");
  }
  // The bound ends with the set-up: a slow answer afterwards is waited for.
  FakeServer slow([](FakePeer& peer, int) {
    if (!peer.Login()) return;
    peer.Read();
    std::this_thread::sleep_for(400ms);
    peer.Write(1, testing::OkPacket());
  });
  auto [settings, perr] = ParseConnectionString(slow.Dsn());
  ASSERT_FALSE(perr) << perr.message();
  auto [socket, derr] = RawSocket::Dial(settings);
  ASSERT_FALSE(derr) << derr.message();
  auto [conn, err] = Connection::Setup(std::move(socket), settings, "", 200ms);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(conn->Query("DO SLEEP(0.4)").second);
}

}  // namespace
}  // namespace db
