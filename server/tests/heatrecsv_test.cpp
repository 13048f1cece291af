// heatrecsv end to end: the real server under our middleware runtime, the
// private MariaDB instance, and calls through kvtcall or tpcall.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth_server.hpp"
#include "heatrec.fd.h"
#include "kvt/calls.h"
#include "testsupport/process.hpp"
#include "testsupport/testdb.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::GetTestDb;
using testsupport::ProcessResult;

const std::string kSourceDir = HEATREC_SOURCE_DIR;
const std::string kFieldTable = kSourceDir + "/server/heatrec.fd";

std::string Bin(const char* name) { return testsupport::BinDir() + "/" + name; }

// What heatrecsv prints before it prepares the insert.
std::string StartLines(const std::string& shown_connstring) {
  return "Connecting to DB: [" + shown_connstring +
         "]\ndb type = db::Database\n"
         "Connected to DB ok\n";
}

std::string MissingField(const char* name) {
  return std::string("Failed to get ") + name + ": " + std::to_string(BNOTPRES) + ":[" +
         Bstrerror(BNOTPRES) + "]\n";
}

// An empty table heatrec, made anew if a test dropped it.
void ResetTable() {
  GetTestDb().Sql(testsupport::ReadFile(kSourceDir + "/server/schema.sql") +
                  "\nDELETE FROM heatrec;");
}

// A run directory of its own for the middleware, removed with the object.
struct RunDir : testsupport::TempDir {
  RunDir() : TempDir("heatrecsv-e2e") {}
  testsupport::Env Env(testsupport::Env extra = {}) const {
    extra.push_back("KVT_RUNDIR=" + path());
    extra.push_back("KVT_FIELDTBLS=" + kFieldTable);
    return extra;
  }
};

std::unique_ptr<Child> StartServer(const RunDir& run, const std::vector<std::string>& args,
                                   const testsupport::Env& env = {}) {
  std::vector<std::string> argv{Bin("heatrecsv")};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(argv, run.Env(env));
}

// Waits until the server has advertised HEATREC in its run directory.
bool WaitAdvertised(const RunDir& run, Child& server) {
  const std::string link = run.path() + "/svc/HEATREC/" + std::to_string(server.pid());
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline;) {
    if (std::filesystem::exists(link)) return true;
    if (!server.Running()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::unique_ptr<Child> StartServing(const RunDir& run, const std::string& connstring,
                                    const testsupport::Env& env = {}) {
  auto server = StartServer(run, {"--", "-c", connstring}, env);
  EXPECT_TRUE(WaitAdvertised(run, *server)) << server->Out() << server->Err();
  // The lines of the start reach the output a moment after it.
  EXPECT_TRUE(server->WaitFor("Connected to DB ok\n")) << server->Out() << server->Err();
  return server;
}

ProcessResult Call(const RunDir& run, const std::string& request) {
  return testsupport::Run({Bin("kvtcall"), "HEATREC"}, request, run.Env());
}

// The server's standard output from `mark` on, once `want` bytes of it, in
// whole lines, have arrived (or 20 s have passed): a call's lines reach the
// output within milliseconds of its reply, not with it.
std::string OutSince(const Child& server, size_t mark, size_t want) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s;;) {
    const std::string out = server.Out();
    if ((out.size() >= mark + want && out.back() == '\n') ||
        std::chrono::steady_clock::now() > deadline)
      return out.size() > mark ? out.substr(mark) : "";
    std::this_thread::sleep_for(2ms);
  }
}

// Expects exactly `lines` from `mark` on.
#define EXPECT_OUT_SINCE(server, mark, lines)                                 \
  do {                                                                        \
    const std::string expected_lines = (lines);                               \
    EXPECT_EQ(OutSince(server, mark, expected_lines.size()), expected_lines); \
  } while (0)

// A TCP port on the loopback that nothing listens on.
int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Offset from UTC, in seconds, of the named zone now.
long ZoneOffset(const std::string& zone) {
  auto r = testsupport::Run({"/bin/date", "+%z"}, "", {"TZ=" + zone});
  const std::string z = r.out.substr(0, 5);  // "+hhmm"
  long secs = std::stol(z.substr(1, 2)) * 3600 + std::stol(z.substr(3, 2)) * 60;
  return z[0] == '-' ? -secs : secs;
}

// ---------------------------------------------------------------------------
// One server, started once, serves the tests that need it running.

class ServingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    run_ = new RunDir;
    ResetTable();
    // The insert fails rather than truncating, whatever the server's default mode.
    server_ = StartServing(*run_, GetTestDb().Dsn("sql_mode=%27STRICT_ALL_TABLES%27")).release();
    // For the calls made through tpcall from this process.
    setenv("KVT_RUNDIR", run_->path().c_str(), 1);
    setenv("KVT_FIELDTBLS", kFieldTable.c_str(), 1);
  }
  static void TearDownTestSuite() {
    tpterm();
    // Stopped the proper way, so that its connection does not end as an abort
    // while a later test watches the database's counters.
    server_->Signal(SIGTERM);
    server_->Wait();
    delete server_;
    delete run_;
    server_ = nullptr;
    run_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->Running()) << server_->Out() << server_->Err();
    ResetTable();
  }

  static RunDir* run_;
  static Child* server_;
};

RunDir* ServingTest::run_ = nullptr;
Child* ServingTest::server_ = nullptr;

TEST_F(ServingTest, StartsWithTheConnectionStringWithoutItsPassword) {
  const auto& db = GetTestDb();
  std::string shown = db.user + "@tcp(127.0.0.1:" + std::to_string(db.port) + ")/" + db.database +
                      "?sql_mode=%27STRICT_ALL_TABLES%27";
  EXPECT_EQ(server_->Out().substr(0, StartLines(shown).size()), StartLines(shown));
  EXPECT_EQ(server_->Out().find(db.password), std::string::npos);
}

// The health check and the status report: kvtadm check HEATREC answers 0 while
// the server offers it and stores nothing; the report names the database the
// server works against, without the password.
TEST_F(ServingTest, HealthCheckAndStatusStoreNothingAndShowNoPassword) {
  const auto& db = GetTestDb();
  const std::string kvtadm = Bin("kvtadm");
  auto r = testsupport::Run({kvtadm, "check", "HEATREC"}, "", run_->Env());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "HEATREC offered by server " + std::to_string(server_->pid()) + " (ready)\n");
  r = testsupport::Run({kvtadm, "--json"}, "", run_->Env());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.find(db.password), std::string::npos) << r.out;
  const std::string target =
      db.user + "@tcp(127.0.0.1:" + std::to_string(db.port) + ")/" + db.database;
  EXPECT_EQ(testsupport::Run({"/usr/bin/jq", "-r", ".servers[0].target"}, r.out).out, target + "\n")
      << r.out;
  EXPECT_EQ(GetTestDb().Sql("SELECT COUNT(*) FROM heatrec;"), "0\n");

  RunDir empty;
  ASSERT_EQ(mkdir((empty.path() + "/srv").c_str(), 0700), 0);
  r = testsupport::Run({kvtadm, "check", "HEATREC"}, "", empty.Env());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "kvtadm: HEATREC: no server offers it\n");
}

TEST_F(ServingTest, GoodReadingsAreStoredInUtcWithTheTagAndTemperature) {
  struct Case {
    std::string tag, temp, printed_temp;
  } cases[] = {
      {"boiler-1", "21.5", "21.500000"},
      {"attic o'brien; DROP TABLE heatrec", "-3.25", "-3.250000"},
      {"cellar", "0.1", "0.100000"},
      {"freezer", "-4e-07", "-0.000000"},
      {"furnace", "1e+22", "10000000000000000000000.000000"},
  };
  for (const auto& c : cases) {
    // The printed form lists F_TEMP before F_TAG; the request is written that way.
    std::string request = "F_TEMP\t" + c.temp + "\nF_TAG\t" + c.tag + "\n";
    size_t mark = server_->Out().size();
    auto r = Call(*run_, request);
    EXPECT_EQ(r.exit_status, 0) << c.tag << ": " << r.err;
    EXPECT_EQ(r.out, request);
    EXPECT_OUT_SINCE(
        *server_, mark,
        "Incoming request:\n" + request + "tag = " + c.tag + ", fmt = " + c.printed_temp + "\n");
  }
  // Both times hold the same instant, the UTC time of the call (made a moment ago).
  EXPECT_EQ(GetTestDb().Sql("SELECT reading_time = stored_time, tag, temperature,"
                            " TIMESTAMPDIFF(MICROSECOND, reading_time, UTC_TIMESTAMP(6))"
                            "   BETWEEN 0 AND 30000000"
                            " FROM heatrec ORDER BY reading_time;"),
            "1\tboiler-1\t21.5\t1\n"
            "1\tattic o'brien; DROP TABLE heatrec\t-3.25\t1\n"
            "1\tcellar\t0.1\t1\n"
            "1\tfreezer\t-0.0000004\t1\n"
            "1\tfurnace\t1e22\t1\n");
}

TEST_F(ServingTest, RequestWithoutAFieldFailsAndStoresNothing) {
  struct Case {
    std::string request, failure;
  } cases[] = {
      // F_TAG is read first: without it F_TEMP is never looked at.
      {"F_TEMP\t21.5\n", MissingField("F_TAG")},
      {"", MissingField("F_TAG")},
      {"F_TAG\tcellar\n", MissingField("F_TEMP")},
  };
  for (const auto& c : cases) {
    size_t mark = server_->Out().size();
    auto r = Call(*run_, c.request);
    EXPECT_EQ(r.exit_status, 1) << c.request << r.err;
    EXPECT_EQ(r.out, c.request);
    EXPECT_OUT_SINCE(*server_, mark, "Incoming request:\n" + c.request + c.failure);
  }
  EXPECT_EQ(GetTestDb().Sql("SELECT COUNT(*) FROM heatrec;"), "0\n");
}

// The printout of a buffer.
std::string Printed(char* buf) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  EXPECT_EQ(Bfprint(buf, f), 0);
  fclose(f);
  std::string s(text, size);
  free(text);
  return s;
}

TEST_F(ServingTest, ReplyIsTheRequestAsItArrived) {
  const BFLDID note = Bmkfldid(BFLD_STRING, 3001);
  const BFLDID count = Bmkfldid(BFLD_LONG, 3002);
  const BFLDID raw = Bmkfldid(BFLD_CARRAY, 3003);
  for (bool with_temp : {true, false}) {
    SCOPED_TRACE(with_temp ? "with F_TEMP" : "without F_TEMP");
    char* req = tpalloc("UBF", nullptr, 4096);
    ASSERT_NE(req, nullptr);
    double temps[] = {21.5, 99.25};
    long n = 7;
    const char bytes[] = {'\0', '\x01', '\xff', '\\', '\n'};
    ASSERT_EQ(CBadd(req, F_TAG, "boiler-1", 0, BFLD_STRING), 0);
    ASSERT_EQ(CBadd(req, F_TAG, "spare", 0, BFLD_STRING), 0);
    if (with_temp) {
      for (double& t : temps)
        ASSERT_EQ(CBadd(req, F_TEMP, reinterpret_cast<char*>(&t), 0, BFLD_DOUBLE), 0);
    }
    ASSERT_EQ(CBadd(req, note, "not stored", 0, BFLD_STRING), 0);
    ASSERT_EQ(CBadd(req, count, reinterpret_cast<char*>(&n), 0, BFLD_LONG), 0);
    ASSERT_EQ(CBadd(req, raw, bytes, sizeof bytes, BFLD_CARRAY), 0);
    const std::string request = Printed(req);

    size_t mark = server_->Out().size();
    char* rep = tpalloc("UBF", nullptr, 1024);
    long len = 0;
    int rc = tpcall("HEATREC", req, 0, &rep, &len, 0);
    if (with_temp) {
      EXPECT_EQ(rc, 0) << tpstrerror(tperrno);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(tperrno, TPESVCFAIL);
    }
    EXPECT_EQ(tpurcode, 0);
    EXPECT_EQ(Bused(rep), Bused(req));
    EXPECT_EQ(Printed(rep), request);
    EXPECT_OUT_SINCE(
        *server_, mark,
        "Incoming request:\n" + request +
            (with_temp ? "tag = boiler-1, fmt = 21.500000\n" : MissingField("F_TEMP")));
    tpfree(rep);
    tpfree(req);
  }
  // Only occurrence 0 of each field is stored, and only by the call that had both.
  EXPECT_EQ(GetTestDb().Sql("SELECT tag, temperature FROM heatrec;"), "boiler-1\t21.5\n");
}

// A caller cannot forge lines through the tag: its control characters print as
// the print format writes them, a backslash and two hex digits; every other
// byte, a backslash too, prints as it is. The row keeps the tag as sent.
TEST_F(ServingTest, ControlCharactersOfTheTagPrintEscaped) {
  struct Case {
    std::string tag, printed;
  } cases[] = {
      {"x\ntag = FORGED, fmt = 99.000000\nConnected to DB ok",
       "x\\0atag = FORGED, fmt = 99.000000\\0aConnected to DB ok"},
      {"ok\rtag = FORGED", "ok\\0dtag = FORGED"},
      {"\x1b[2K\x1b]0;title\x07", "\\1b[2K\\1b]0;title\\07"},
      {"del\x7f\ttab\x01", "del\\7f\\09tab\\01"},
      {"C:\\temp\\0a", "C:\\temp\\0a"},
      {"Gr\xc3\xa4"
       "der caf\xc3\xa9 ~",
       "Gr\xc3\xa4"
       "der caf\xc3\xa9 ~"},
  };
  std::string stored;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    char* req = tpalloc("UBF", nullptr, 1024);
    ASSERT_NE(req, nullptr);
    double temp = 1.5;
    ASSERT_EQ(CBadd(req, F_TAG, c.tag.c_str(), 0, BFLD_STRING), 0);
    ASSERT_EQ(CBadd(req, F_TEMP, reinterpret_cast<char*>(&temp), 0, BFLD_DOUBLE), 0);
    const size_t mark = server_->Out().size();
    long len = 0;
    EXPECT_EQ(tpcall("HEATREC", req, 0, &req, &len, 0), 0) << tpstrerror(tperrno);
    EXPECT_OUT_SINCE(
        *server_, mark,
        "Incoming request:\n" + Printed(req) + "tag = " + c.printed + ", fmt = 1.500000\n");
    tpfree(req);
    for (unsigned char b : c.tag) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      stored += kHex[b >> 4];
      stored += kHex[b & 15];
    }
    stored += '\n';
  }
  EXPECT_EQ(GetTestDb().Sql("SELECT HEX(tag) FROM heatrec ORDER BY reading_time;"), stored);
}

TEST_F(ServingTest, RejectedInsertFailsTheCallAndTheNextCallSucceeds) {
  const auto& db = GetTestDb();
  const std::string good = "F_TEMP\t20\nF_TAG\tgood\n";
  const std::string good_lines = "Incoming request:\n" + good + "tag = good, fmt = 20.000000\n";
  struct Case {
    const char* what;
    std::string before;  // SQL run before the failing call
    std::string tag;
    std::string error;
    std::string after;  // SQL run before the next call
  } cases[] = {
      {"tag longer than the column", "", std::string(300, 'x'),
       "Error 1406: Data too long for column 'tag' at row 1", ""},
      {"table dropped", "DROP TABLE heatrec;", "gone",
       "Error 1146: Table '" + db.database + ".heatrec' doesn't exist",
       testsupport::ReadFile(kSourceDir + "/server/schema.sql")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.before.empty()) db.Sql(c.before);
    const std::string request = "F_TEMP\t1\nF_TAG\t" + c.tag + "\n";
    size_t mark = server_->Out().size();
    auto r = Call(*run_, request);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.out, request);
    EXPECT_OUT_SINCE(
        *server_, mark,
        "Incoming request:\n" + request + "tag = " + c.tag + ", fmt = 1.000000\n" + c.error + "\n");
    if (!c.after.empty()) db.Sql(c.after);

    mark = server_->Out().size();
    r = Call(*run_, good);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_OUT_SINCE(*server_, mark, good_lines);
  }
  EXPECT_EQ(db.Sql("SELECT tag FROM heatrec;"), "good\n");
}

TEST_F(ServingTest, DatabaseDownAtStartFailsAndARestartedOneServesAgain) {
  const auto& db = GetTestDb();
  db.Down();
  // Brought back up however the test ends, for the tests after it.
  struct UpAgain {
    const testsupport::TestDb& db;
    bool done = false;
    void Now() {
      if (!done) db.Up();
      done = true;
    }
    ~UpAgain() { Now(); }
  } up{db};

  // A server started now stops at the first connection, after "Connected to DB ok".
  {
    RunDir run;
    auto late = StartServer(run, {"--", "-c", db.Dsn()});
    auto r = late->Wait();
    EXPECT_EQ(r.exit_status, 1);
    std::string lines =
        StartLines(db.user + "@tcp(127.0.0.1:" + std::to_string(db.port) + ")/" + db.database);
    EXPECT_EQ(r.out.substr(0, lines.size()), lines);
    EXPECT_EQ(r.out.substr(lines.size()), "dial tcp 127.0.0.1:" + std::to_string(db.port) +
                                              ": connect: Connection refused\n"
                                              "Server shutting down...\n");
  }

  // The running server fails the call but keeps serving.
  const std::string request = "F_TEMP\t5\nF_TAG\tduring\n";
  size_t mark = server_->Out().size();
  auto r = Call(*run_, request);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  std::string head = "Incoming request:\n" + request + "tag = during, fmt = 5.000000\n";
  std::string lines = OutSince(*server_, mark, head.size() + 1);
  EXPECT_EQ(lines.substr(0, head.size()), head);
  EXPECT_GT(lines.size(), head.size()) << "the database error is printed";

  up.Now();
  const std::string after = "F_TEMP\t6\nF_TAG\tafter\n";
  r = Call(*run_, after);
  EXPECT_EQ(r.exit_status, 0) << r.err << server_->Out();
  EXPECT_EQ(db.Sql("SELECT tag FROM heatrec;"), "after\n");
}

// ---------------------------------------------------------------------------
// Servers of their own: start-up failures, options, settings and shutdown.

class OwnServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetTable(); }
};

TEST_F(OwnServerTest, StartupFailuresEndWithStatusOne) {
  const auto& db = GetTestDb();
  const std::string port = std::to_string(db.port);
  const std::string unused = std::to_string(UnusedPort());
  const std::string at = "@tcp(127.0.0.1:" + port + ")/";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string shown;  // the connection string as printed
    std::string error;  // the line after "Connected to DB ok"; empty: not checked
    bool block_publishing = false;
  } cases[] = {
      {"malformed connection string",
       {"--", "-c", db.user + ":" + db.password + "@tcp(127.0.0.1:" + port + "/" + db.database},
       db.user + "@tcp(127.0.0.1:" + port + "/" + db.database,
       "invalid DSN: network address not terminated (missing closing brace)"},
      {"unknown time zone",
       {"--", "-c", db.Dsn("loc=Nowhere%2FCity")},
       db.user + at + db.database + "?loc=Nowhere%2FCity",
       "unknown time zone Nowhere/City"},
      {"refused login",
       {"--", "-c", db.user + ":wrong-pw" + at + db.database},
       db.user + at + db.database,
       "Error 1045: Access denied for user '" + db.user + "'@'127.0.0.1' (using password: YES)"},
      {"nothing listening",
       {"--", "-c", db.user + ":" + db.password + "@tcp(127.0.0.1:" + unused + ")/db"},
       db.user + "@tcp(127.0.0.1:" + unused + ")/db",
       "dial tcp 127.0.0.1:" + unused + ": connect: Connection refused"},
      {"missing table",
       {"--", "-c", db.user + ":" + db.password + at + "mysql"},
       db.user + at + "mysql",
       "Error 1146: Table 'mysql.heatrec' doesn't exist"},
      // Advertising in Init only records the service; it is published once Init
      // has returned, and the start ends there.
      {"publishing fails", {"--", "-c", db.Dsn()}, db.user + at + db.database, "", true},
      // Before the separator, -c belongs to the server main and is not ours:
      // the connection string stays empty and the defaults are used.
      {"-c before the separator", {"-c", db.Dsn(), "--"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunDir run;
    if (c.block_publishing) {
      // A file where the service's directory would go.
      // Closed to others, as the run directory must be.
      mkdir((run.path() + "/svc").c_str(), 0700);
      std::ofstream(run.path() + "/svc/HEATREC") << "";
    }
    auto server = StartServer(run, c.args);
    auto r = server->Wait();
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    std::string lines = StartLines(c.shown);
    EXPECT_EQ(r.out.substr(0, lines.size()), lines) << r.out;
    if (!c.error.empty()) {
      EXPECT_EQ(r.out.substr(lines.size()), c.error + "\nServer shutting down...\n");
    }
    EXPECT_EQ(r.out.find(db.password), std::string::npos);
    const std::string socket = run.path() + "/srv/" + std::to_string(server->pid()) + ".sock";
    if (c.block_publishing) {
      EXPECT_EQ(r.out.substr(lines.size()), "Server shutting down...\n");
      EXPECT_NE(r.err.find("kvt: server cannot start: cannot publish " + run.path() +
                           "/svc/HEATREC/" + std::to_string(server->pid())),
                std::string::npos)
          << r.err;
      EXPECT_FALSE(std::filesystem::exists(socket));
    } else {
      // Init failed: nothing was made in the run directory.
      EXPECT_TRUE(std::filesystem::is_empty(run.path())) << socket;
    }
  }
}

// Connection strings written as user:password@... and broken: neither standard
// output nor standard error shows the password or a piece of it.
TEST(HeatrecsvSecrets, BrokenConnectionStringsShowNoPassword) {
  struct Case {
    std::string connstring, shown, error;
    std::vector<std::string> secrets;  // the password and pieces of it
  } cases[] = {
      // A "/" in the password, the database part forgotten.
      {"rec:pa/ss@tcp(127.0.0.1:1)",
       "rec@tcp(127.0.0.1:1)",
       "invalid DSN: missing the slash separating the database name",
       {"pa/ss", "ss@"}},
      // No "@".
      {"au:Pw-S3cr3t/auditdb",
       "au",
       "default addr for network 'au:***' unknown",
       {"Pw-S3cr3t", "auditdb"}},
      // ":", "@", "/" and brackets in the password, the database part forgotten.
      {"au:Pw-S3cr3t:@/()x@tcp(127.0.0.1:1)",
       "au@tcp(127.0.0.1:1)",
       "invalid DSN: missing the slash separating the database name",
       {"Pw-S3cr3t", "()x"}},
      // "@/" in the password, the parameters right after the network.
      {"rec:x@/TopSecret99@tcp?tls=true",
       "rec@tcp?tls=true",
       "invalid DSN: missing the slash separating the database name",
       {"TopSecret99", "Secr", "x@/"}},
      // Raw line ends cannot forge a line, in the string or an error quoting it.
      {"rec@tcp(127.0.0.1:1)/db\nOutcome unknown, reconcile: a?tls=\nOutcome unknown, "
       "reconcile: b",
       "rec@tcp(127.0.0.1:1)/db\\0aOutcome unknown, reconcile: a?tls=\\0aOutcome unknown, "
       "reconcile: b",
       "invalid value / unknown config name: \\0aOutcome unknown, reconcile: b",
       {"\nOutcome"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connstring);
    RunDir run;
    auto r = StartServer(run, {"--", "-c", c.connstring})->Wait();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, StartLines(c.shown) + c.error + "\nServer shutting down...\n");
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << r.err;
    }
  }
}

// Once started, the server's command line, as ps and /proc/PID/cmdline show it
// to every local user, holds the password masked and everything else as given.
TEST_F(OwnServerTest, CommandLineShowsThePasswordMasked) {
  const auto& db = GetTestDb();
  const std::string dsn = db.Dsn();
  std::string masked = dsn;
  const size_t at = masked.find(":" + db.password + "@");
  ASSERT_NE(at, std::string::npos);
  masked.replace(at + 1, db.password.size(), std::string(db.password.size(), 'x'));
  struct Case {
    std::vector<std::string> args, shown;
  } cases[] = {
      {{"--", "-c", dsn}, {"--", "-c", masked}},
      {{"--", "--connstring=" + dsn}, {"--", "--connstring=" + masked}},
      {{"--", "--conn", dsn}, {"--", "--conn", masked}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunDir run;
    auto server = StartServer(run, c.args);
    ASSERT_TRUE(WaitAdvertised(run, *server)) << server->Out() << server->Err();
    std::string want = Bin("heatrecsv") + '\0';
    for (const std::string& a : c.shown) want += a + '\0';
    EXPECT_EQ(testsupport::ReadFile("/proc/" + std::to_string(server->pid()) + "/cmdline"), want);
    // It still serves with the password it was given.
    EXPECT_EQ(Call(run, "F_TEMP\t3\nF_TAG\tmasked\n").exit_status, 0);
  }
}

// The options come from the arguments main received, not from /proc: in a
// mount namespace with an empty /proc, -c is still seen.
TEST(HeatrecsvOptions, OptionsNeedNoProc) {
  const std::vector<std::string> without_proc = {"/usr/bin/unshare",
                                                 "--mount",
                                                 "--",
                                                 "/bin/sh",
                                                 "-c",
                                                 "mount -t tmpfs none /proc && exec \"$@\"",
                                                 "sh"};
  std::vector<std::string> probe = without_proc;
  probe.insert(probe.end(), {"/bin/sh", "-c", "test ! -e /proc/self"});
  if (testsupport::Run(probe).exit_status != 0) GTEST_SKIP() << "no mount namespace here";

  RunDir run;
  const std::string port = std::to_string(UnusedPort());
  std::vector<std::string> argv = without_proc;
  argv.insert(argv.end(), {Bin("heatrecsv"), "--", "-c", "rec:pw@tcp(127.0.0.1:" + port + ")/db"});
  auto r = testsupport::Run(argv, "", run.Env());
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.out, StartLines("rec@tcp(127.0.0.1:" + port + ")/db") + "dial tcp 127.0.0.1:" + port +
                       ": connect: Connection refused\nServer shutting down...\n");
}

// A field table that would hold the server at its first call (a FIFO) keeps it
// from starting, before it connects to anything, with the file named.
TEST(HeatrecsvOptions, AFieldTableThatIsNoRegularFileStopsTheStart) {
  RunDir run;
  const std::string fifo = run.path() + "/heatrec.fd";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto r =
      Child({Bin("heatrecsv")}, {"KVT_RUNDIR=" + run.path(), "KVT_FIELDTBLS=" + fifo}).Wait(30s);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "kvt: server cannot start: " + fifo +
                       ": cannot open field table: not a regular file\n");
  EXPECT_EQ(r.out.find("Connecting to DB"), std::string::npos) << r.out;
}

// A start held by a database that takes the connection and never greets: its
// lines are out while it waits (a supervisor's log shows what it waits on, and
// a kill loses none of them), a stop ends it once readTimeout has ended the
// wait, with the done hook, and nothing of it is left in the run directory.
TEST(HeatrecsvStart, AStartHeldByAMuteDatabaseShowsItsLinesAndEndsOnSigterm) {
  int mute = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Connections complete in the backlog; none is ever accepted.
  ASSERT_EQ(listen(mute, 8), 0);
  const std::string connstring =
      "rec:pw@tcp(127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + ")/db?readTimeout=6s";
  RunDir run;
  const auto started = std::chrono::steady_clock::now();
  auto server = StartServer(run, {"--", "-c", connstring});
  EXPECT_TRUE(server->WaitFor("Connected to DB ok\n", 4s)) << server->Out();
  EXPECT_EQ(server->Out(), StartLines("rec@tcp(127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                                      ")/db?readTimeout=6s"));
  EXPECT_TRUE(server->Running());
  // Stop signals that keep coming (an impatient Ctrl-C) cut the wait for the
  // database short each time; it still ends readTimeout after it began.
  for (auto until = started + 15s; server->Running() && std::chrono::steady_clock::now() < until;) {
    server->Signal(SIGTERM);
    std::this_thread::sleep_for(500ms);
  }
  auto r = server->Wait(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s + 3s);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  const std::string tail = r.out.substr(std::min(r.out.find("Connected to DB ok\n"), r.out.size()));
  EXPECT_EQ(tail, "Connected to DB ok\nread tcp 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                      ": i/o timeout\nServer shutting down...\n");
  EXPECT_TRUE(std::filesystem::is_empty(run.path()));
  close(mute);
}

TEST_F(OwnServerTest, StrictModeReportsAWarningAfterStoringTheRow) {
  const auto& db = GetTestDb();
  RunDir run;
  // A mode that truncates with a warning instead of refusing.
  auto server = StartServing(run, db.Dsn("strict=true&sql_mode=%27%27"));
  const std::string tag(300, 'w');
  const std::string request = "F_TEMP\t7.5\nF_TAG\t" + tag + "\n";
  size_t mark = server->Out().size();
  auto r = Call(run, request);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.out, request);
  EXPECT_OUT_SINCE(*server, mark,
                   "Incoming request:\n" + request + "tag = " + tag +
                       ", fmt = 7.500000\n"
                       "Warning 1265: Data truncated for column 'tag' at row 1\n");
  EXPECT_EQ(db.Sql("SELECT tag, temperature FROM heatrec;"), tag.substr(0, 255) + "\t7.5\n");
}

// The password methods of today's servers: ed25519 on the private MariaDB,
// caching_sha2_password (full, then fast once the server has the password
// cached) and sha256_password on the scripted server, which relays the session
// to the private MariaDB once logged in. A wrong password stops the start with
// the server's error.
TEST_F(OwnServerTest, StoresWithThePasswordMethodsOfTodaysServers) {
  const auto& db = GetTestDb();
  testsupport::TempDir dir("heatrecsv-auth");
  db::testing::AuthServer::Options o;
  o.accounts = {{"sha2", {"sha2-pw", "caching_sha2_password"}},
                {"sha256", {"sha256-pw", "sha256_password"}}};
  o.upstream_port = db.port;
  o.upstream_user = db.user;
  o.upstream_password = db.password;
  o.dir = dir.path();
  db::testing::AuthServer scripted(o);
  std::string key_file;
  for (char c : scripted.public_key_file())
    key_file += c == '/' ? std::string("%2F") : std::string(1, c);
  const std::string real = "@tcp(127.0.0.1:" + std::to_string(db.port) + ")/" + db.database;
  const std::string fake = "@tcp(127.0.0.1:" + std::to_string(scripted.port()) + ")/" + db.database;
  struct Case {
    std::string what, user, password, at, params;
    std::string login;  // how the scripted server saw the first login; empty: the real server
    std::string error;  // empty: the server starts and stores
  };
  const std::vector<Case> cases = {
      {"ed25519", db.ed_user, db.ed_password, real, "", "", ""},
      {"caching_sha2 full", "sha2", "sha2-pw", fake, "serverPubKey=" + key_file, "full-rsa-pinned",
       ""},
      {"caching_sha2 fast", "sha2", "sha2-pw", fake, "serverPubKey=" + key_file, "fast", ""},
      {"sha256", "sha256", "sha256-pw", fake, "allowPublicKeyRetrieval=true", "sha256-rsa-fetched",
       ""},
      {"ed25519, wrong", db.ed_user, "wrong-pw", real, "", "",
       "Error 1045: Access denied for user '" + db.ed_user + "'@'127.0.0.1' (using password: YES)"},
      {"caching_sha2, wrong", "sha2", "wrong-pw", fake, "serverPubKey=" + key_file,
       "full-rsa-pinned refused",
       "Error 1045: Access denied for user 'sha2'@'localhost' (using password: YES)"},
      {"sha256, wrong", "sha256", "wrong-pw", fake, "allowPublicKeyRetrieval=true",
       "sha256-rsa-fetched refused",
       "Error 1045: Access denied for user 'sha256'@'localhost' (using password: YES)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scripted.ClearLogins();
    const std::string connstring =
        c.user + ":" + c.password + c.at + (c.params.empty() ? "" : "?" + c.params);
    RunDir run;
    if (!c.error.empty()) {
      auto r = StartServer(run, {"--", "-c", connstring})->Wait();
      EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("Connected to DB ok\n" + c.error + "\n"), std::string::npos) << r.out;
      EXPECT_EQ((r.out + r.err).find(c.password), std::string::npos);
    } else {
      auto server = StartServing(run, connstring);
      const std::string request = "F_TEMP\t19.5\nF_TAG\t" + c.what + "\n";
      auto r = Call(run, request);
      EXPECT_EQ(r.exit_status, 0) << r.err << server->Out() << server->Err();
      server->Signal(SIGTERM);
      server->Wait();
      EXPECT_EQ(db.Sql("SELECT temperature FROM heatrec WHERE tag = '" + c.what + "';"), "19.5\n");
      const bool fetched = c.login.find("fetched") != std::string::npos;
      EXPECT_EQ(server->Err().find("public key was fetched over an unencrypted connection") !=
                    std::string::npos,
                fetched)
          << server->Err();
      EXPECT_EQ((server->Out() + server->Err()).find(c.password), std::string::npos);
    }
    if (!c.login.empty()) {
      const std::vector<std::string> logins = scripted.logins();
      ASSERT_FALSE(logins.empty());
      EXPECT_EQ(logins.front(), c.login);
    }
  }
}

TEST_F(OwnServerTest, TimesAreStoredInTheZoneThatLocNames) {
  const auto& db = GetTestDb();
  struct Case {
    std::string params;
    std::string tz;    // TZ of the server process; empty: not set
    std::string zone;  // zone whose clock time is expected
    std::string tag;
  } cases[] = {
      {"", "Asia/Kolkata", "UTC", "default"},
      {"loc=Europe%2FBerlin", "", "Europe/Berlin", "berlin"},
      {"loc=Local", "Asia/Kolkata", "Asia/Kolkata", "local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params + " TZ=" + c.tz);
    RunDir run;
    testsupport::Env env;
    if (!c.tz.empty()) env.push_back("TZ=" + c.tz);
    auto server = StartServing(run, db.Dsn(c.params), env);
    auto r = Call(run, "F_TEMP\t1\nF_TAG\t" + c.tag + "\n");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The stored clock time less the zone's offset is the UTC time of the call,
    // made a moment ago.
    const std::string offset = std::to_string(ZoneOffset(c.zone));
    EXPECT_EQ(db.Sql("SELECT reading_time = stored_time, TIMESTAMPDIFF(MICROSECOND,"
                     " reading_time - INTERVAL " +
                     offset +
                     " SECOND, UTC_TIMESTAMP(6))"
                     " BETWEEN 0 AND 30000000 FROM heatrec WHERE tag = '" +
                     c.tag + "';"),
              "1\t1\n");
  }
}

// The clock time the C library gives for `tz` at `t`, as "YYYY-MM-DD HH:MM:SS".
std::string LocalClock(const std::string& tz, std::time_t t) {
  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", tz.c_str(), 1);
  tzset();
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  return text;
}

// loc=Local stores the clock time that the C library gives for the server's TZ,
// whatever form TZ takes; a TZ the C library cannot read stops the start.
TEST_F(OwnServerTest, LocalTimesFollowEveryFormOfTz) {
  const auto& db = GetTestDb();
  const std::string tzs[] = {"/usr/share/zoneinfo/Asia/Tokyo", ":Asia/Kolkata", "UTC+3",
                             "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30"};
  for (size_t i = 0; i < std::size(tzs); ++i) {
    SCOPED_TRACE(tzs[i]);
    RunDir run;
    auto server = StartServing(run, db.Dsn("loc=Local"), {"TZ=" + tzs[i]});
    const std::string tag = "tz-" + std::to_string(i);
    const std::time_t called = std::time(nullptr);
    auto r = Call(run, "F_TEMP\t1\nF_TAG\t" + tag + "\n");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(
        db.Sql("SELECT ABS(TIMESTAMPDIFF(SECOND, reading_time, '" + LocalClock(tzs[i], called) +
               "')) <= 5 FROM heatrec WHERE tag = '" + tag + "';"),
        "1\n");
  }

  RunDir run;
  auto r = StartServer(run, {"--", "-c", db.Dsn("loc=Local")}, {"TZ=Nowhere/City"})->Wait();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("Connected to DB ok\nunknown time zone Nowhere/City\n"), std::string::npos)
      << r.out;
}

TEST_F(OwnServerTest, SigtermClosesTheStatementAndTheConnection) {
  const auto& db = GetTestDb();
  // Connections of the user, statements closed and clients gone without
  // their quit command, server-wide.
  auto counts = [&db] {
    return db.Sql("SELECT (SELECT COUNT(*) FROM information_schema.processlist WHERE user = '" +
                  db.nopw_user +
                  "'), (SELECT variable_value FROM information_schema.global_status"
                  "      WHERE variable_name = 'COM_STMT_CLOSE'),"
                  " (SELECT variable_value FROM information_schema.global_status"
                  "      WHERE variable_name = 'ABORTED_CLIENTS');");
  };
  auto field = [](const std::string& row, int i) {
    size_t at = 0;
    for (; i > 0; --i) at = row.find('\t', at) + 1;
    return std::stol(row.substr(at));
  };
  RunDir run;
  // A user of its own, so that its connections can be told apart; without a
  // password the connection string prints unchanged.
  const std::string connstring =
      db.nopw_user + "@tcp(127.0.0.1:" + std::to_string(db.port) + ")/" + db.database;
  auto server = StartServing(run, connstring);
  EXPECT_EQ(Call(run, "F_TEMP\t2\nF_TAG\tlast\n").exit_status, 0);
  const std::string before = counts();
  EXPECT_EQ(field(before, 0), 1) << before;

  server->Signal(SIGTERM);
  auto r = server->Wait();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, StartLines(connstring) +
                       "Incoming request:\nF_TEMP\t2\nF_TAG\tlast\n"
                       "tag = last, fmt = 2.000000\n"
                       "Server shutting down...\n");

  std::string after = counts();
  for (int i = 0; i < 100 && field(after, 0) != 0; ++i) {
    std::this_thread::sleep_for(25ms);
    after = counts();
  }
  EXPECT_EQ(field(after, 0), 0) << after;
  EXPECT_EQ(field(after, 1) - field(before, 1), 1) << before << after;
  EXPECT_EQ(field(after, 2), field(before, 2)) << before << after;
}

}  // namespace
