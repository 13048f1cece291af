// What clients and servers refuse to trust on a machine shared with other
// users: run directories that somebody else owns or may write to, servers that
// run as somebody else, and field tables that are no regular files.
//
// "Somebody else" is uid 65534: the tests run as root, which may hand a
// directory to that uid and start a process under it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "calls/frame.hpp"
#include "calls/status.hpp"
#include "calls_fixture.hpp"

namespace {

using namespace callstest;
using namespace std::chrono_literals;

constexpr uid_t kOtherUid = 65534;

sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// The run directory's parts as a server of ECHO leaves them, with a socket
// listening at srv/1.sock that nobody serves: a client that trusted the
// directory would connect to it.
struct PlantedService {
  explicit PlantedService(const std::string& dir) {
    for (const char* sub : {"/srv", "/svc", "/svc/ECHO"}) mkdir((dir + sub).c_str(), 0700);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr = Address(dir + "/srv/1.sock");
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    EXPECT_EQ(listen(fd, 8), 0);
    EXPECT_EQ(symlink("../../srv/1.sock", (dir + "/svc/ECHO/1").c_str()), 0);
  }
  ~PlantedService() { close(fd); }
  bool Reached() const {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    close(c);
    return true;
  }
  int fd = -1;
};

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// A run directory, or a part of it, that others control: its mode opened to
// group or others, or its owner changed.
struct DirFault {
  const char* what;
  const char* sub;  // "" for the run directory itself
  mode_t mode;      // 0: the owner changes instead
  std::string Apply(const std::string& path) const {
    if (mode != 0) {
      EXPECT_EQ(chmod(path.c_str(), mode), 0);
      return path + " is open to group or others (mode " + ModeText(mode) + ", not 0700)";
    }
    EXPECT_EQ(chown(path.c_str(), kOtherUid, kOtherUid), 0);
    return path + " belongs to uid " + std::to_string(kOtherUid) + ", not to this user (uid " +
           std::to_string(geteuid()) + ")";
  }
};

class TrustTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Before the client checked, a call went to the planted socket and waited for
    // an answer: keep that short.
    tpsettimeout(2);
  }
  void TearDown() override {
    tpsettimeout(60);
    ServerTest::TearDown();
  }
  static bool Root() { return geteuid() == 0; }
};

TEST_F(TrustTest, ClientsRefuseRunDirectoriesThatOthersControl) {
  const DirFault faults[] = {
      {"run directory open to all", "", 0777},
      {"run directory readable and searchable by all", "", 0755},
      {"run directory of another user", "", 0},
      {"srv/ writable by the group", "srv", 0770},
      {"srv/ searchable by others", "srv", 0701},
      {"svc/ of another user", "svc", 0},
      {"svc/ readable by the group", "svc", 0740},
      {"service directory open to all", "svc/ECHO", 0777},
      {"service directory of another user", "svc/ECHO", 0},
  };
  for (const DirFault& f : faults) {
    SCOPED_TRACE(f.what);
    if (f.mode == 0 && !Root()) continue;
    testsupport::TempDir scratch("kvt-trust");
    const std::string& dir = scratch.path();
    setenv("KVT_RUNDIR", dir.c_str(), 1);
    PlantedService planted(dir);
    std::string path = *f.sub ? dir + "/" + f.sub : dir;
    std::string reason = f.Apply(path);
    Buf b;
    b.Set(T_DATA, "secret");
    CallResult r = Call("ECHO", b);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, TPEOS);
    EXPECT_EQ(std::string(kvt_errdetail()), reason);
    EXPECT_FALSE(planted.Reached());
    tpterm();
  }

  // A symbolic link in place of the run directory may lead anywhere: it is
  // refused even when it leads to a good one.
  PlantedService planted(rundir_);
  std::string link = rundir_ + "-link";
  ASSERT_EQ(symlink(rundir_.c_str(), link.c_str()), 0);
  setenv("KVT_RUNDIR", link.c_str(), 1);
  Buf b;
  CallResult r = Call("ECHO", b);
  EXPECT_EQ(r.err, TPEOS);
  EXPECT_EQ(std::string(kvt_errdetail()), link + " is a symbolic link, not a directory");
  EXPECT_FALSE(planted.Reached());
  unlink(link.c_str());

  // Where nothing was ever set up, nobody serves the service.
  setenv("KVT_RUNDIR", (rundir_ + "/none").c_str(), 1);
  EXPECT_EQ(Call("ECHO", b).err, TPENOENT);
  EXPECT_STREQ(kvt_errdetail(), "");
}

// A socket of the right name in a good run directory, but listened on by a
// process of another user: it reads whatever reaches it and reports how many
// bytes each connection brought.
class Impostor {
 public:
  explicit Impostor(const std::string& socket_path) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    sockaddr_un addr = Address(socket_path);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int l = socket(AF_UNIX, SOCK_STREAM, 0);
      // Bound as root (nobody else may write to the directory), listening as
      // the other user: the credentials a client sees are the listener's.
      if (bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || setgid(kOtherUid) != 0 ||
          setuid(kOtherUid) != 0 || listen(l, 8) != 0)
        _exit(1);
      if (write(fds[1], "r", 1) != 1) _exit(1);
      for (;;) {
        int c = accept(l, nullptr, nullptr);
        if (c < 0) _exit(0);
        long total = 0;
        char buf[4096];
        ssize_t n;
        while ((n = read(c, buf, sizeof buf)) > 0) total += n;
        close(c);
        if (write(fds[1], &total, sizeof total) != sizeof total) _exit(1);
      }
    }
    close(fds[1]);
    report_ = fds[0];
    char ready = 0;
    EXPECT_TRUE(Wait() && read(report_, &ready, 1) == 1 && ready == 'r') << "impostor not ready";
  }
  ~Impostor() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(report_);
  }
  // Bytes that the next connection brought; -1 when none came in time.
  long NextConnection() {
    long total = -1;
    if (!Wait() || read(report_, &total, sizeof total) != sizeof total) return -1;
    return total;
  }

 private:
  bool Wait() {
    pollfd p{report_, POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
  }
  pid_t pid_ = -1;
  int report_ = -1;
};

TEST_F(TrustTest, ClientsSendNothingToAServerOfAnotherUser) {
  if (!Root()) GTEST_SKIP() << "needs root to run a process as another user";
  for (const char* sub : {"/srv", "/svc", "/svc/ECHO"}) mkdir((rundir_ + sub).c_str(), 0700);
  Impostor impostor(rundir_ + "/srv/7.sock");
  std::string link = rundir_ + "/svc/ECHO/7";
  ASSERT_EQ(symlink("../../srv/7.sock", link.c_str()), 0);

  Buf b;
  b.Set(T_DATA, "secret");
  CallResult r = Call("ECHO", b);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, TPEOS);
  EXPECT_EQ(std::string(kvt_errdetail()), link + " is served by uid " + std::to_string(kOtherUid) +
                                              ", neither this user (uid " +
                                              std::to_string(geteuid()) + ") nor root");
  EXPECT_EQ(impostor.NextConnection(), 0);

  // With a real server beside it, every call reaches the real one.
  auto srv = StartServer();
  for (int i = 0; i < 8; ++i) {
    Buf c;
    c.Set(T_DATA, "x");
    EXPECT_EQ(Call("ECHO", c).rc, 0) << tpstrerror(tperrno) << ": " << kvt_errdetail();
    EXPECT_EQ(c.Str(T_DATA), "x");
    tpterm();
  }
}

// What a process of another user gets from a server whose socket it reaches (the
// run directory opened, the socket made under umask 000): a request and a status
// query, each on a connection of its own, closed with nothing read and nothing
// answered. true when both were.
bool IntruderTurnedAway(const std::string& socket_path, const std::string& request) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(2);
    char query[kvt::calls::kStatusQuerySize];
    kvt::calls::EncodeStatusQuery(query);
    for (const std::string& frame : {request, std::string(query, sizeof query)}) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr = Address(socket_path);
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
      // The bytes may or may not be taken before the server closes.
      (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      char buf[64];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (!(n == 0 || (n < 0 && errno == ECONNRESET))) _exit(4);
      close(fd);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A server takes nothing from another user, whatever the modes of its run
// directory and socket: its connections are closed unread and counted as
// refused, by the serving thread between calls and by the one that stands in
// for it during a long call alike.
TEST_F(TrustTest, AServerTakesNothingFromAnotherUser) {
  if (!Root()) GTEST_SKIP() << "needs root to run a process as another user";
  auto srv = StartServer();
  const std::string sock = SocketOf(*srv);
  // Our own calls would refuse the opened directory: opened only for the intruder.
  auto open_to_all = [&](bool open) {
    ASSERT_EQ(chmod(rundir_.c_str(), open ? 0755 : 0700), 0);
    ASSERT_EQ(chmod((rundir_ + "/srv").c_str(), open ? 0755 : 0700), 0);
  };
  ASSERT_EQ(chmod(sock.c_str(), 0777), 0);
  Buf intruding;
  intruding.Set(T_DATA, "intruder");
  const std::string request = RequestFrame("PRINT", WireOf(intruding));
  open_to_all(true);
  EXPECT_TRUE(IntruderTurnedAway(sock, request));
  open_to_all(false);

  // Now while a call runs long.
  std::thread slow([] {
    Buf b;
    b.Set(T_SLEEP, 1500L);
    EXPECT_EQ(Call("SLOW", b).rc, 0) << tpstrerror(tperrno) << ": " << kvt_errdetail();
    tpterm();
  });
  std::this_thread::sleep_for(500ms);
  open_to_all(true);
  EXPECT_TRUE(IntruderTurnedAway(sock, request));
  open_to_all(false);
  kvt::calls::ServerReport during;
  std::string detail;
  EXPECT_EQ(kvt::calls::QueryStatus(sock, 900, &during, &detail),
            kvt::calls::StatusAnswer::kAnswered)
      << detail;
  EXPECT_GT(during.in_call_ms, 0u);
  EXPECT_EQ(during.refused, 4u);
  slow.join();

  Buf b;
  b.Set(T_DATA, "after");
  ASSERT_EQ(Call("PRINT", b).rc, 0) << tpstrerror(tperrno) << ": " << kvt_errdetail();
  ASSERT_TRUE(srv->WaitFor("after"));
  EXPECT_EQ(srv->Out().find("intruder"), std::string::npos) << srv->Out();
  kvt::calls::ServerReport after;
  ASSERT_EQ(kvt::calls::QueryStatus(sock, 2000, &after, &detail),
            kvt::calls::StatusAnswer::kAnswered)
      << detail;
  EXPECT_EQ(after.refused, 4u);
}

// A server that announces a reply far larger than what it sends costs the
// caller no more memory than the bytes that came, and the call ends on time.
TEST_F(TrustTest, AnAnnouncedReplyIsNotHeldBeforeItsBytesCome) {
  PlantedService planted(rundir_);
  std::thread liar([&planted] {
    pollfd p{planted.fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return;
    int c = accept4(planted.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char request[4096];
    (void)recv(c, request, sizeof request, 0);
    char head[kvt::calls::kReplyHeaderSize];
    kvt::calls::EncodeReplyHead(head, {kvt::calls::kStatusReplied, TPSUCCESS, 0},
                                (60u << 20) - sizeof head);
    (void)send(c, head, sizeof head, MSG_NOSIGNAL);
    // Held open until the caller has given up.
    (void)recv(c, request, sizeof request, 0);
    close(c);
  });
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  tpsettimeout(1);
  Buf b;
  b.Set(T_DATA, "x");
  EXPECT_EQ(Call("ECHO", b).err, TPETIME);
  tpterm();
  liar.join();
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "kB";
}

// Root, as an operator, calls the servers of a service user in that user's run
// directory when nobody else can have made it: its parent is root's and closed
// to others, as /run is. In a parent open to all, as /tmp is, or with a
// directory of a third user in it, it is refused as for anybody.
TEST_F(TrustTest, RootCallsTheServersOfAServiceUserInThatUsersRunDirectory) {
  if (!Root()) GTEST_SKIP() << "needs root to run a process as another user";
  struct Case {
    const char* what;
    mode_t parent_mode;
    const char* third_users;  // a part owned by a third user, or ""
    bool reached;
  };
  const Case cases[] = {
      {"parent of root, closed", 0755, "", true},
      {"parent open to all", 01777, "", false},
      {"service directory of a third user", 0755, "svc/ECHO", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string parent = rundir_ + "/parent" + std::to_string(n++);
    const std::string dir = parent + "/run";
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(chmod(parent.c_str(), c.parent_mode), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const char* sub : {"/srv", "/svc", "/svc/ECHO"}) mkdir((dir + sub).c_str(), 0700);
    Impostor server(dir + "/srv/7.sock");
    ASSERT_EQ(symlink("../../srv/7.sock", (dir + "/svc/ECHO/7").c_str()), 0);
    for (const char* sub : {"", "/srv", "/svc", "/svc/ECHO"}) {
      ASSERT_EQ(chown((dir + sub).c_str(), kOtherUid, kOtherUid), 0);
    }
    if (*c.third_users) {
      ASSERT_EQ(chown((dir + "/" + c.third_users).c_str(), kOtherUid - 1, kOtherUid - 1), 0);
    }
    setenv("KVT_RUNDIR", dir.c_str(), 1);
    Buf b;
    b.Set(T_DATA, "for the operator");
    CallResult r = Call("ECHO", b);
    if (c.reached) {
      EXPECT_GT(server.NextConnection(), 0);
    } else {
      EXPECT_EQ(r.err, TPEOS);
      EXPECT_NE(std::string(kvt_errdetail()).find(" belongs to uid "), std::string::npos)
          << kvt_errdetail();
    }
    tpterm();
  }
}

TEST_F(TrustTest, KvtcallNamesTheRefusedPathOnOneLine) {
  auto srv = StartServer();
  auto call = [this] { return testsupport::Run({Bin("kvtcall"), "ECHO"}, "T_DATA\tx\n", env()); };
  ASSERT_EQ(call().exit_status, 0);
  ASSERT_EQ(chmod(rundir_.c_str(), 0777), 0);
  auto r = call();
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kvtcall: ECHO: operating system error: " + rundir_ +
                       " is open to group or others (mode 0777, not 0700)\n");
}

TEST_F(TrustTest, ServersRefuseRunDirectoriesThatOthersControl) {
  const DirFault faults[] = {
      {"run directory open to all", "", 0777},
      {"run directory readable and searchable by all", "", 0755},
      {"run directory of another user", "", 0},
      {"srv/ writable by the group", "srv", 0770},
      {"svc/ open to all", "svc", 0777},
      {"svc/ searchable by the group", "svc", 0710},
      {"service directory open to all", "svc/ECHO", 0777},
  };
  for (const DirFault& f : faults) {
    SCOPED_TRACE(f.what);
    if (f.mode == 0 && !Root()) continue;
    testsupport::TempDir scratch("kvt-trust");
    const std::string& dir = scratch.path();
    for (const char* sub : {"/srv", "/svc", "/svc/ECHO"}) mkdir((dir + sub).c_str(), 0700);
    // Something in the service directory, so that the start-up sweep leaves it.
    std::ofstream(dir + "/svc/ECHO/keep") << "";
    std::string reason = f.Apply(*f.sub ? dir + "/" + f.sub : dir);
    auto r = Child({Bin("calls_testsrv")}, {"KVT_RUNDIR=" + dir}).Wait(10s);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find(reason + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("ready"), std::string::npos) << r.out;
  }
}

// A field table that is a FIFO would hold the first name lookup forever, and a
// device would be read without end; both are refused at once, by name.
TEST_F(TrustTest, FieldTablesThatAreNoRegularFilesAreRefusedByName) {
  std::string fifo = rundir_ + "/fields.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& table : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(table);
    const std::string why = table + ": cannot open field table: not a regular file";
    testsupport::Env env{"KVT_RUNDIR=" + rundir_, "KVT_FIELDTBLS=" + table};
    auto call = testsupport::Run({Bin("kvtcall"), "ECHO"}, "T_DATA\tx\n", env, 10s);
    EXPECT_EQ(call.exit_status, 2);
    EXPECT_EQ(call.err, "kvtcall: bad request: " + why + "\n");
    auto srv = Child({Bin("calls_testsrv")}, env).Wait(10s);
    EXPECT_EQ(srv.exit_status, 1);
    EXPECT_EQ(srv.err, "kvt: server cannot start: " + why + "\n");
  }
}

}  // namespace
