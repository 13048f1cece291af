// What a server's loop tells about itself: the status query, and kvtadm
// listing the servers of a run directory and the services they offer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calls/status.hpp"
#include "calls_fixture.hpp"

namespace {

using namespace callstest;
using testsupport::ProcessResult;
using namespace std::chrono_literals;

// Runs kvtadm against live, stopped, busy and planted servers and checks what it reports, both as
// text tables and as JSON. Most tests bring servers into a known state with calls, run kvtadm as a
// process, and look up rows by pid or by service and pid after ParseTables has read the output.
// Two go below kvtadm: one sends raw status queries over a socket, the other feeds report texts
// straight to the parser. A server's counters live as long as the server, so the calls a test
// makes while setting up, PinTo's among them, count towards what it later expects.
class StatusTest : public ServerTest {
 protected:
  // Uses the fixture's run directory and gives no input; a run that hangs is bounded by the 20
  // seconds.
  ProcessResult Kvtadm(std::vector<std::string> args = {}) {
    args.insert(args.begin(), Bin("kvtadm"));
    return testsupport::Run(args, "", env(), std::chrono::seconds(20));
  }
};

struct Row {
  std::string state;  // servers: ready, busy, ...; services: yes or no
  // Kept as text because a server that gave no answer shows "-" here. For services the four are
  // calls, failed, errors and passed on.
  std::vector<std::string> counts;
};

// kvtadm's two tables: servers by pid, services by (name, pid).
struct Tables {
  std::map<long, Row> servers;
  std::map<std::pair<std::string, long>, Row> services;
};

// Splits lines into words, so column widths don't matter. A server id that is no number makes stol
// throw, which fails the test.
Tables ParseTables(const std::string& out) {
  Tables t;
  std::istringstream lines(out);
  std::string line;
  bool in_services = false;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string word; f >> word;) w.push_back(word);
    if (w.empty()) continue;
    // A heading only switches the table that the following rows belong to; rows before any heading
    // would count as servers.
    if (w[0] == "SERVER" || w[0] == "SERVICE") {
      in_services = w[0] == "SERVICE";
      continue;
    }
    // A server row may carry more than six words, and those after the sixth are dropped. A service
    // row must have exactly seven: "ECHO 41 yes 2 0 0 0" becomes the key (ECHO, 41), state yes and
    // the counts 2, 0, 0, 0.
    if (!in_services && w.size() >= 6) {
      t.servers[std::stol(w[0])] = Row{w[1], {w.begin() + 2, w.begin() + 6}};
    } else if (in_services && w.size() == 7) {
      t.services[{w[0], std::stol(w[1])}] = Row{w[2], {w.begin() + 3, w.end()}};
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  return t;
}

// Connects the calling thread's calls of `svc` to the server `pid`.
bool PinTo(const char* svc, long pid) {
  // Which server a fresh connection reaches is not chosen here, so it tries up to 100 times. On
  // success the connection stays open, and that is what ties this thread's later calls of svc to
  // pid; a tpterm by the caller undoes it.
  for (int i = 0; i < 100; ++i) {
    tpterm();
    Buf b;
    b.Set(T_DATA, "nothing");
    // These are real calls: the misses raise the counters of the servers that answered them too.
    if (Call(svc, b).rc == 0 && b.Long(T_PID) == pid) return true;
  }
  return false;
}

// Needs a table in which all servers listed for svc answered, since stol throws on "-". A service
// that is not listed gives 0, the same as one with no calls.
long Sum(const Tables& t, const std::string& svc, size_t column) {
  long sum = 0;
  for (const auto& [key, row] : t.services) {
    if (key.first == svc) sum += std::stol(row.counts.at(column));
  }
  return sum;
}

TEST_F(StatusTest, ListsEachServerAndWhatItOffersWithItsCounters) {
  auto a = StartServer();
  auto b = StartServer();
  // This thread's SVCA calls go to a, which then withdraws SVCA (told on a
  // thread of its own, whose connections are its own): the next one reaches
  // a, is passed on, and b serves it.
  ASSERT_TRUE(PinTo("SVCA", a->pid()));
  long withdrawn = 0;
  // An ASSERT inside the thread could not end the test, so a failure just leaves withdrawn at 0
  // for the check after the join. OFFERS also gives 0 when a server has to keep the service, so
  // only 1 lets the test go on.
  std::thread([&] {
    if (!PinTo("OFFERS", a->pid())) return;
    Buf withdraw;
    withdraw.Set(T_DATA, "withdraw SVCA");
    if (Call("OFFERS", withdraw).rc == 0) withdrawn = withdraw.Long(T_RESULT);
    tpterm();
  }).join();
  ASSERT_EQ(withdrawn, 1);
  Buf passed;
  ASSERT_EQ(Call("SVCA", passed).rc, 0);
  EXPECT_EQ(passed.Long(T_PID), b->pid());

  struct Outcome {
    const char* svc;
    int err;
  } calls[] = {
      {"ECHO", 0}, {"ECHO", 0}, {"FAIL", TPESVCFAIL}, {"NORET", TPESVCERR}, {"BADRVAL", TPESVCERR}};
  // Either server may take any of these calls, which is why the counters are later added up over
  // both.
  for (const auto& c : calls) {
    Buf req;
    EXPECT_EQ(Call(c.svc, req).err, c.err) << c.svc;
  }

  const ProcessResult r = Kvtadm();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const Tables t = ParseTables(r.out);
  for (const auto& server : {a.get(), b.get()}) {
    ASSERT_EQ(t.servers.count(server->pid()), 1u) << r.out;
    EXPECT_EQ(t.servers.at(server->pid()).state, "ready") << r.out;
  }
  EXPECT_EQ(t.services.at({"SVCA", a->pid()}).state, "no") << r.out;
  EXPECT_EQ(t.services.at({"SVCA", b->pid()}).state, "yes") << r.out;
  // PinTo reached a before the withdrawal and so was not passed on; only the one call after it
  // was.
  EXPECT_EQ(t.services.at({"SVCA", a->pid()}).counts[3], "1") << r.out;  // passed on
  EXPECT_EQ(t.services.at({"ECHO", a->pid()}).state, "yes") << r.out;
  // Columns: calls, failed, errors, passed on; summed over both servers.
  struct Expect {
    const char* svc;
    size_t column;
    long sum;
  } sums[] = {{"ECHO", 0, 2},  {"ECHO", 1, 0},    {"FAIL", 0, 1},   {"FAIL", 1, 1},
              {"NORET", 2, 1}, {"BADRVAL", 2, 1}, {"BADRVAL", 1, 0}};
  // The two ECHO calls may be split 1 and 1 or 2 and 0, and the sum is 2 in both cases. FAIL
  // counts as failed; NORET and BADRVAL count as errors, and BADRVAL must not show up under failed
  // as well.
  for (const auto& e : sums) EXPECT_EQ(Sum(t, e.svc, e.column), e.sum) << e.svc << " " << r.out;
}

TEST_F(StatusTest, AServerThatDoesNotAnswerIsShownBusyAndTheOthersStillAnswer) {
  auto a = StartServer();
  auto b = StartServer();
  // SIGSTOP halts all threads of a, its watchdog included, yet the kernel still takes connections
  // on the listening socket. So kvtadm can connect and then gets no answer.
  a->Signal(SIGSTOP);
  const ProcessResult r = Kvtadm({"-t", "200"});
  // Woken before the first ASSERT, which could leave the test with a still stopped.
  a->Signal(SIGCONT);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const Tables t = ParseTables(r.out);
  EXPECT_EQ(t.servers.at(a->pid()).state, "busy") << r.out;
  EXPECT_EQ(t.servers.at(a->pid()).counts[0], "-") << r.out;
  EXPECT_EQ(t.servers.at(b->pid()).state, "ready") << r.out;
  // Its links still say what it offers.
  EXPECT_EQ(t.services.at({"ECHO", a->pid()}).state, "yes") << r.out;
  EXPECT_EQ(t.services.at({"ECHO", a->pid()}).counts[0], "-") << r.out;
}

// A server in a long call is answered for by its watchdog, whatever KVT_BUSYPASS
// says (0 only stops the passing on), with the counters from before the call;
// only its own user or root is answered.
TEST_F(StatusTest, AServerInALongCallIsAnsweredForWithTheCountsBeforeIt) {
  for (const char* busy_pass : {"1000", "0", "60000", "50"}) {
    SCOPED_TRACE(std::string("KVT_BUSYPASS=") + busy_pass);
    testsupport::Env e = env();
    e.push_back(std::string("KVT_BUSYPASS=") + busy_pass);
    // Started by hand since StartServer has no way to add a setting. Each round has a server of
    // its own, so the counts start from zero.
    Child srv({Bin("calls_testsrv")}, e);
    ASSERT_TRUE(srv.WaitFor("ready")) << srv.Err();
    Buf echo;
    ASSERT_EQ(Call("ECHO", echo).rc, 0);
    std::thread slow([] {
      Buf b;
      // kvtadm has to get its answer within these 2.5 seconds, or the server would be seen as
      // ready again.
      b.Set(T_SLEEP, 2500L);
      Call("SLOW", b);
      tpterm();
    });
    ASSERT_TRUE(srv.WaitFor("slow start"));

    const ProcessResult r = Kvtadm();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const Tables t = ParseTables(r.out);
    ASSERT_EQ(t.servers.count(srv.pid()), 1u) << r.out;
    EXPECT_EQ(t.servers.at(srv.pid()).state, "in-call") << r.out;
    // The server's count includes the call still running, while the count of its service, SLOW,
    // stays 0 until that call has ended.
    EXPECT_EQ(t.servers.at(srv.pid()).counts[0], "2") << r.out;  // this thread's, the slow one's
    EXPECT_NE(r.out.find("  in one call for "), std::string::npos) << r.out;
    EXPECT_EQ(t.services.at({"ECHO", srv.pid()}).counts[0], "1") << r.out;
    EXPECT_EQ(t.services.at({"SLOW", srv.pid()}).counts[0], "0") << r.out;

    // Only root can become another user, so other runs leave this part out.
    if (geteuid() == 0) {
      // Another user who could reach the socket still gets nothing.
      const std::string sock = SocketOf(srv);
      // The directories and the socket are opened up so that file permissions don't stop the
      // connection: the refusal has to come from the server itself.
      for (const std::string& dir : {rundir_, rundir_ + "/srv"}) chmod(dir.c_str(), 0711);
      chmod(sock.c_str(), 0777);
      const pid_t pid = fork();
      if (pid == 0) {
        // The group goes first, because after setuid the process may no longer change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        RawConnection conn(sock);
        char query[kvt::calls::kStatusQuerySize];
        kvt::calls::EncodeStatusQuery(query);
        conn.Send(std::string(query, sizeof query));
        // _exit keeps the child from running the destructors and exit handlers copied from the
        // test process, which own the server and the directory. A failed EXPECT in the child is
        // not seen by the parent either, so the exit status carries the result.
        _exit(conn.Receive() == "<closed>" ? 0 : 1);
      }
      int status = -1;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      // Private again before the next kvtadm run, which refuses a run directory that is open to
      // others.
      for (const std::string& dir : {rundir_, rundir_ + "/srv"}) chmod(dir.c_str(), 0700);
    }
    // Once the caller has its reply the call is over, so the counters below must include it.
    slow.join();
    const Tables after = ParseTables(Kvtadm().out);
    ASSERT_EQ(after.servers.count(srv.pid()), 1u) << srv.Err();
    EXPECT_EQ(after.servers.at(srv.pid()).state, "ready") << srv.Err();
    EXPECT_EQ(after.services.at({"SLOW", srv.pid()}).counts[0], "1");
    // Drops this thread's connection to the server that ends with this round.
    tpterm();
  }
}

TEST_F(StatusTest, StatusQueryFramesOnAConnectionOfTheirOwn) {
  auto srv = StartServer();
  char query[kvt::calls::kStatusQuerySize];
  kvt::calls::EncodeStatusQuery(query);
  const std::string good(query, sizeof query);
  std::string long_length = good;
  // Changes a byte of the length, which follows the first four bytes of the frame, and leaves the
  // rest as it was.
  long_length[4] = 9;
  struct Case {
    const char* what;
    std::string bytes;
    bool answered;
  } cases[] = {
      {"a query", good, true},
      {"a query with another length", long_length, false},
      {"a query cut short, then the end", good.substr(0, 5), false},
  };
  for (const auto& c : cases) {
    RawConnection conn(SocketOf(*srv));
    conn.Send(c.bytes);
    // Ends only the sending direction: the server sees that no more bytes will come instead of
    // waiting for the rest of the query, and this side can still read how it reacts.
    if (!c.answered) shutdown(conn.fd(), SHUT_WR);
    if (c.answered) {
      // Asking for an exact number of bytes returns as soon as they are there. Without it Receive
      // would read on until the server closes or 5 seconds pass.
      const std::string head = conn.Receive(kvt::calls::kReplyHeaderSize);
      size_t total = 0;
      // Only the header has been read so far, so a verdict other than kBad will do here; total
      // then tells how long the body is.
      ASSERT_NE(kvt::calls::CheckReplyFrame(head.data(), head.size(), &total),
                kvt::calls::FrameCheck::kBad)
          << c.what << ": " << head;
      EXPECT_EQ(kvt::calls::DecodeReplyHead(head.data()).status, kvt::calls::kStatusReport);
      const std::string body = conn.Receive(total - head.size());
      kvt::calls::ServerReport report;
      EXPECT_TRUE(kvt::calls::ParseStatusReport(body, &report)) << c.what << ": " << body;
      EXPECT_EQ(report.pid, srv->pid()) << c.what;
    } else {
      EXPECT_EQ(conn.Receive(), "<closed>") << c.what;
    }
  }
  // Whatever those did, calls are served.
  Buf b;
  b.Set(T_DATA, "still here");
  ASSERT_EQ(Call("ECHO", b).rc, 0) << tpstrerror(tperrno);
  EXPECT_EQ(b.Str(T_DATA), "still here");
}

TEST(StatusReportTest, NamesThatCouldSplitARecordAreEscapedAndReadBack) {
  struct Case {
    std::string name, escaped;
  } cases[] = {
      {"HEATREC", "HEATREC"},
      {"two words", "two\\20words"},
      {"line\nbreak", "line\\0abreak"},
      {"back\\slash", "back\\5cslash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvt::calls::EscapeName(c.name), c.escaped);
    kvt::calls::ServerReport r;
    // After "service" come the offered flag, the four counters and the name, so 0 means not
    // offered and 8 is the passed on count.
    ASSERT_TRUE(kvt::calls::ParseStatusReport(
        "server 12 1 2 3 4\nservice 0 5 6 7 8 " + c.escaped + "\n", &r));
    ASSERT_EQ(r.services.size(), 1u);
    // The parser checks the escaping but does not undo it: the name stays in the form that can be
    // printed.
    EXPECT_EQ(r.services[0].name, c.escaped);
    EXPECT_EQ(r.services[0].passed_on, 8u);
  }
  kvt::calls::ServerReport r;
  // A sixth number on the server line is the time in the current call, in milliseconds.
  ASSERT_TRUE(kvt::calls::ParseStatusReport("server 12 1 2 3 4 250\n", &r));
  EXPECT_EQ(r.in_call_ms, 250u);
  // The about line gives the uptime in milliseconds, the version and the target, which keeps its
  // escapes as a name does.
  ASSERT_TRUE(kvt::calls::ParseStatusReport(
      "server 12 1 2 3 4\nabout 61500 0.1.0 rec@tcp(db\\201:3306)/heatrec\n", &r));
  EXPECT_EQ(r.uptime_ms, 61500u);
  EXPECT_EQ(r.version, "0.1.0");
  EXPECT_EQ(r.target, "rec@tcp(db\\201:3306)/heatrec");
  // What is not a report, and names that are not written escaped: a planted
  // server cannot have them printed.
  for (const char* bad : {"",
                          "service 1 2 3 4 5 X\n",
                          "server x 1 2 3 4\n",
                          "other 1\n",
                          "server 12 1 2 3 4 25x\n",
                          "server 12 1 2 3 4\nservice 1 0 0 0 0 \x1b[2J\n",
                          "server 12 1 2 3 4\nservice 1 0 0 0 0 \x1b]0;owned\x07\n",
                          "server 12 1 2 3 4\nservice 1 0 0 0 0 caf\xc3\xa9\n",
                          "server 12 1 2 3 4\nservice 1 0 0 0 0 a\\1b\\\n",
                          "server 12 1 2 3 4\nservice 1 0 0 0 0 a\\1B\n",
                          "server 12 1 2 3 4\nservice 1 0 0 0 0 a\\x\n",
                          "server 12 1 2 3 4\nservice 1 0 0 0 0 two words\n",
                          "server 12 1 2 3 4\nservice 1 0 0 0 0 A\r\n",
                          "server 12 1 2 3 4\nservice 2 0 0 0 0 A\n",
                          "server 12 1 2 3 4\nservice 1 0 0 0 -1 A\n",
                          "server 12 1 2 3 4\nservice 1  0 0 0 0 A\n",
                          "server 12 1 2 3 4\nabout 5 0.1\x1b[31m\n",
                          "server 12 1 2 3 4\nabout 5 0.1 a b\n",
                          "server 12 1 2 3 4\nserver 13 1 2 3 4\n",
                          "server 12 1 2 3 4",
                          "server 12 1 2 3 4 \n"})
    EXPECT_FALSE(kvt::calls::ParseStatusReport(bad, &r)) << bad;
}

// A server of the run directory (here this test, listening where a server
// would) that answers with terminal escape sequences, and a service directory
// whose name holds one: kvtadm prints none of their bytes raw.
TEST_F(StatusTest, WhatAPlantedServerSaysCannotSteerTheTerminal) {
  const std::string srv = rundir_ + "/srv";
  // The socket is named after this test's own process, which is alive, and the reports below give
  // the same pid. That leaves the control bytes as what is wrong with them.
  const std::string pid = std::to_string(getpid());
  const std::string escape_dir = rundir_ + "/svc/\x1b[2J";
  // The run directory exists already and the others may, so EEXIST is fine.
  for (const std::string& d : {rundir_, srv, rundir_ + "/svc", escape_dir})
    ASSERT_EQ(mkdir(d.c_str(), 0700) == 0 || errno == EEXIST, true) << d;
  const std::string sock = srv + "/" + pid + ".sock";
  // A server offers a service through an entry named by its pid in the service's directory. The
  // link may be made before the socket exists.
  ASSERT_EQ(symlink(sock.c_str(), (escape_dir + "/" + pid).c_str()), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the thread does, so a connection that comes before accept waits in the
  // queue.
  ASSERT_EQ(listen(listener, 8), 0);
  // The bad bytes sit in a service name, in the version, and as a single byte above 0x7f that some
  // terminals take for the start of an escape sequence. That last text is split in two because a
  // hex escape would otherwise take in the digit 2 as well.
  const std::vector<std::string> reports = {
      "server " + pid + " 0 0 0 0\nservice 1 0 0 0 0 \x1b]0;owned\x07\n",
      "server " + pid + " 0 0 0 0\nabout 1 \x1b[31m\n",
      "server " + pid +
          " 0 0 0 0\nservice 1 0 0 0 0 \x9b"
          "2J\n",
  };
  std::thread planted([&] {
    for (const std::string& report : reports) {
      // Three reports times two rounds make six connections, matching the six kvtadm runs below in
      // the same order. If one side's loops change, the other's must too, or accept waits for a
      // connection that never comes and the join hangs.
      for (int round = 0; round < 2; ++round) {  // the table, then the JSON
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        char query[kvt::calls::kStatusQuerySize];
        // MSG_WAITALL waits for the whole query even if it arrives in pieces; a shorter one gets
        // no answer.
        if (recv(fd, query, sizeof query, MSG_WAITALL) == sizeof query) {
          std::vector<char> answer;
          kvt::calls::AppendStatusAnswer(report, &answer);
          send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        close(fd);
      }
    }
  });
  for (size_t i = 0; i < reports.size(); ++i) {
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
      const ProcessResult r = Kvtadm(args);
      SCOPED_TRACE(r.out);
      EXPECT_EQ(r.exit_status, 0) << r.err;
      // The loop variable is unsigned because a plain char may be signed, and 0x9b would then be
      // negative. Newline and the printable ASCII range are all that may appear.
      for (const unsigned char c : r.out + r.err) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f));
      EXPECT_NE(r.out.find("not a status answer"), std::string::npos);
      EXPECT_NE(r.out.find("\\1b[2J"), std::string::npos);
    }
  }
  planted.join();
  close(listener);
}

// The report as one JSON object, read by jq: every server with its state,
// counters, uptime, version and target, every service it offers; a busy
// server's withdrawal shows at once, while its call still runs.
TEST_F(StatusTest, JsonTellsEveryServerAndItsOffersAsTheyAreNow) {
  testsupport::Env e = env();
  // Only a gets this setting. b runs with the fixture's plain environment and stays free to offer
  // ECHO throughout.
  e.push_back("KVT_BUSYPASS=100");
  Child a({Bin("calls_testsrv")}, e);
  ASSERT_TRUE(a.WaitFor("ready")) << a.Err();
  auto b = StartServer();
  // With -e, jq exits with 0 only if its last result is neither false nor null, and with an error
  // if there was no result. So a select that matches no entry fails the check as well.
  const auto jq = [](const std::string& json, const std::string& expr) {
    return testsupport::Run({"/usr/bin/jq", "-e", expr}, json).exit_status == 0;
  };
  const std::string va = std::to_string(a.pid()), vb = std::to_string(b->pid());

  ProcessResult r = Kvtadm({"--json"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(jq(r.out, ".run_dir == \"" + rundir_ + "\"")) << r.out;
  EXPECT_TRUE(jq(r.out, "[.servers[] | .pid] | sort == ([" + va + "," + vb + "] | sort)")) << r.out;
  EXPECT_TRUE(jq(r.out,
                 "all(.servers[]; .state == \"ready\" and .busy == false and "
                 ".waiting == 0 and .in_call_ms == null and .uptime_seconds > 0 and "
                 ".uptime_seconds < 600 and .version == \"" KVT_TEST_VERSION "\" and "
                 ".target == null)"))
      << r.out;
  EXPECT_TRUE(jq(r.out, "[.services[] | select(.name == \"ECHO\" and .offered)] | length == 2"))
      << r.out;

  // If pinning fails the thread just returns, and the wait for "work long" below reports it.
  std::thread slow([pid = a.pid()] {
    if (!PinTo("WORK", pid)) return;
    Buf s;
    s.Set(T_DATA, "long");
    s.Set(T_SLEEP, 2500L);
    Call("WORK", s);
    tpterm();
  });
  ASSERT_TRUE(a.WaitFor("work long", 10s)) << a.Out();
  const bool withdrawn = a.WaitFor("withdrawn while one call has run", 5s, true);
  // Joined before the ASSERT can leave the test, since destroying a thread that was not joined
  // ends the whole process.
  if (!withdrawn) slow.join();
  ASSERT_TRUE(withdrawn) << a.Err();
  // Must run while the 2.5 second call is still going on. The output is kept, so joining before
  // the checks doesn't change what they see.
  r = Kvtadm({"--json"});
  slow.join();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(jq(r.out, ".servers[] | select(.pid == " + va +
                            ") | .state == \"in-call\" and .busy and .in_call_ms > 0"))
      << r.out;
  // The long call is one of WORK, yet ECHO is withdrawn on a as well: a busy server gives up its
  // other services too.
  EXPECT_TRUE(jq(r.out, ".services[] | select(.name == \"ECHO\" and .server == " + va +
                            ") | .offered == false"))
      << r.out;
  EXPECT_TRUE(
      jq(r.out, ".services[] | select(.name == \"ECHO\" and .server == " + vb + ") | .offered"))
      << r.out;
}

// The health check: 0 while a server offers the service and answers; 1 when
// none offers it, or none that offers it answers; 2 when the run directory is
// missing or not private. It sends nothing but status queries.
TEST_F(StatusTest, CheckTellsWhetherAServerOffersTheServiceAndAnswers) {
  auto srv = StartServer();
  ProcessResult r = Kvtadm({"check", "ECHO"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "ECHO offered by server " + std::to_string(srv->pid()) + " (ready)\n");
  r = Kvtadm({"check", "NOSUCH"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "kvtadm: NOSUCH: no server offers it\n");

  // A stopped server leaves its entries in place, so ECHO still counts as offered and the message
  // differs from the one for NOSUCH.
  srv->Signal(SIGSTOP);
  r = Kvtadm({"-t", "200", "check", "ECHO"});
  srv->Signal(SIGCONT);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "kvtadm: ECHO: none of the 1 servers that offer it answered\n");
  // Nothing but the status queries reached it: no call was counted.
  const Tables t = ParseTables(Kvtadm().out);
  EXPECT_EQ(t.services.at({"ECHO", srv->pid()}).counts[0], "0");

  srv->Signal(SIGTERM);
  srv->Wait();
  // The stop removed the server's entries, so this 1 means that nothing offers ECHO, not that a
  // server failed to answer.
  EXPECT_EQ(Kvtadm({"check", "ECHO"}).exit_status, 1);

  r = testsupport::Run({Bin("kvtadm"), "-r", rundir_ + "/none", "check", "ECHO"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("no run directory"), std::string::npos) << r.err;
  r = testsupport::Run({Bin("kvtadm"), "-r", rundir_ + "/none"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  // The mode is put back right after the run, because the later ones need a private directory.
  chmod(rundir_.c_str(), 0777);
  r = Kvtadm({"check", "ECHO"});
  chmod(rundir_.c_str(), 0700);
  EXPECT_EQ(r.exit_status, 2);
  // Said in words, as kvtcall says it: only control characters are escaped.
  EXPECT_EQ(r.err, "kvtadm: " + rundir_ + " is open to group or others (mode 0777, not 0700)\n");
  // The directory is private again and no server is left, so a check that was accepted would give
  // 1. The 2 therefore comes from the arguments: a missing service name, and --json together with
  // check.
  EXPECT_EQ(Kvtadm({"check"}).exit_status, 2);
  EXPECT_EQ(Kvtadm({"--json", "check", "ECHO"}).exit_status, 2);
}

}  // namespace
