// heatrecsv's metrics endpoint for real: the server on the private database,
// a real Prometheus scraping it and answering queries, and local peers that
// misuse the endpoint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/process.hpp"
#include "testsupport/testdb.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::GetTestDb;

const std::string kSourceDir = HEATREC_SOURCE_DIR;
const std::string kFieldTable = kSourceDir + "/server/heatrec.fd";
// Field name, a tab and the value, one field to a line, as Call feeds it to kvtcall. A server with
// its database up stores kGood; kNoTemp lacks F_TEMP and is counted as bad_request without an
// insert.
const std::string kGood = "F_TAG\tboiler-1\nF_TEMP\t21.5\n";
const std::string kNoTemp = "F_TAG\tboiler-1\n";

std::string Bin(const char* name) { return testsupport::BinDir() + "/" + name; }

// A private directory for the run directory and Prometheus, removed with the object.
struct Scratch : testsupport::TempDir {
  Scratch() : TempDir("heatrec-metrics") {}
  testsupport::Env Env(testsupport::Env extra = {}) const {
    extra.push_back("KVT_RUNDIR=" + path() + "/run");
    extra.push_back("KVT_FIELDTBLS=" + kFieldTable);
    return extra;
  }
};

int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0 here, which makes the kernel pick a free port; getsockname then reads back
  // which one. The socket is closed before returning so that the process under test can bind the
  // port itself.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A TCP connection to a loopback port, every wait on it bounded (5 s unless given).
class Conn {
 public:
  explicit Conn(int port, time_t limit_secs = 5)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Set before connect, because on Linux the send timeout bounds the connect as well.
    timeval tv{limit_secs, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Kept rather than asserted, since a constructor cannot use gtest's ASSERT macros; callers
    // look at connected().
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() { close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test. A partial send counts as a failure too.
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything until the peer closes; "<timeout>" or "<reset>" appended when
  // it did not close within the limit, or reset the connection.
  std::string ReadAll() {
    std::string got;
    char buf[8192];
    for (;;) {
      // The time limit applies to each recv, not to the whole answer, so a peer that keeps sending
      // can hold the loop for longer.
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return got;
      if (n < 0) return got + (errno == ECONNRESET ? "<reset>" : "<timeout>");
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

struct HttpAnswer {
  std::string status_line;
  std::string body;
};

// One request on a connection of its own. ReadAll returns only when the peer closes, hence the
// "Connection: close" header. A failed connect or send gives "<no connection>" as the status line,
// which no expected status matches.
HttpAnswer Get(int port, const std::string& target) {
  Conn c(port);
  if (!c.connected() ||
      !c.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    return {"<no connection>", ""};
  const std::string all = c.ReadAll();
  const size_t eol = all.find("\r\n");
  const size_t body = all.find("\r\n\r\n");
  // Without a line end, eol is npos and the whole text becomes the status line, a "<timeout>" mark
  // included. The 4 skips the blank line's "\r\n\r\n". The body is taken as sent, with no decoding
  // of a chunked transfer.
  return {all.substr(0, eol), body == std::string::npos ? "" : all.substr(body + 4)};
}

std::string UrlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that isalnum gets a value it accepts and ch >> 4 stays within 0 to 15 for bytes
  // above 127. For example '{' is 0x7B and becomes "%7B".
  for (const unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '_' || ch == '-' || ch == '.') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// A real Prometheus on a free loopback port, scraping one target every second,
// its data under the scratch directory; stopped with the object.
class Prometheus {
 public:
  Prometheus(const Scratch& scratch, int target_port) : port_(UnusedPort()) {
    const std::string dir = scratch.path() + "/prometheus";
    std::filesystem::create_directories(dir + "/data");
    std::ofstream(dir + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: heatrec\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << target_port << "']\n";
    child_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml",
        "--storage.tsdb.path=" + dir + "/data",
        "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"});
  }
  ~Prometheus() {
    child_->Signal(SIGTERM);
    child_->Wait(30s);
  }

  bool WaitReady() {
    // Gives up early when the process has ended, for instance over a bad configuration, instead of
    // using up the 60 s.
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline && child_->Running();) {
      if (Get(port_, "/-/ready").status_line == "HTTP/1.1 200 OK") return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // The value of an instant query with one result, as Prometheus writes it
  // ("4", "1"), or "" when the result is empty.
  std::string Value(const std::string& query) {
    const std::string body = Get(port_, "/api/v1/query?query=" + UrlEncode(query)).body;
    const size_t at = body.find("\"value\":[");
    if (at == std::string::npos) return "";
    // The answer holds a pair of timestamp and quoted value, such as "value":[12.5,"4"]. Searching
    // from the comma passes the unquoted timestamp, so open and close are the quotes around 4.
    // Only the first result is read, and a failed request gives "" as well.
    const size_t open = body.find('"', body.find(',', at));
    const size_t close = body.find('"', open + 1);
    if (open == std::string::npos || close == std::string::npos) return "";
    return body.substr(open + 1, close - open - 1);
  }

  // Waits until the query gives `want`; the last value seen otherwise.
  std::string WaitFor(const std::string& query, const std::string& want) {
    std::string seen;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline;) {
      seen = Value(query);
      if (seen == want) break;
      std::this_thread::sleep_for(250ms);
    }
    return seen;
  }

  std::string Log() const { return child_->Out() + child_->Err(); }

 private:
  int port_;
  std::unique_ptr<Child> child_;
};

// heatrecsv with its metrics at 127.0.0.1:port, serving HEATREC.
std::unique_ptr<Child> StartServer(const Scratch& scratch, int port) {
  auto server = std::make_unique<Child>(
      std::vector<std::string>{Bin("heatrecsv"), "--", "-c", GetTestDb().Dsn()},
      scratch.Env({"HEATREC_METRICS=127.0.0.1:" + std::to_string(port)}));
  EXPECT_TRUE(server->WaitFor("Connected to DB ok")) << server->Out() << server->Err();
  const std::string link = scratch.path() + "/run/svc/HEATREC/" + std::to_string(server->pid());
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       !std::filesystem::exists(link) && std::chrono::steady_clock::now() < deadline &&
       server->Running();) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(std::filesystem::exists(link)) << server->Out() << server->Err();
  return server;
}

// Returns kvtcall's exit status; the tests expect 0 for a stored reading, 1 for a failed call and
// 3 for an outcome left unknown.
int Call(const Scratch& scratch, const std::string& request) {
  return testsupport::Run({Bin("kvtcall"), "HEATREC"}, request, scratch.Env()).exit_status;
}

void CreateTable() {
  // The DELETE drops rows left by an earlier test. The newline before it keeps it a line of its
  // own even if the schema file ends without one.
  GetTestDb().Sql(testsupport::ReadFile(kSourceDir + "/server/schema.sql") +
                  "\nDELETE FROM heatrec;");
}

// Instant queries and the value Prometheus gives each (waited for).
struct Query {
  const char* query;
  const char* value;
};
void ExpectQueries(Prometheus& prometheus, const std::vector<Query>& queries) {
  for (const auto& q : queries) {
    EXPECT_EQ(prometheus.WaitFor(q.query, q.value), q.value) << q.query << "\n" << prometheus.Log();
  }
}

// A fresh table, heatrecsv with its metrics on a free port, and a real
// Prometheus scraping it.
struct Scraped {
  Scratch scratch;
  int port = UnusedPort();
  std::unique_ptr<Child> server = (CreateTable(), StartServer(scratch, port));
  Prometheus prometheus{scratch, port};
};

TEST(MetricsTest, PrometheusScrapesTheCountersOfKnownCalls) {
  Scraped scraped;
  auto& [scratch, port, server, prometheus] = scraped;
  ASSERT_TRUE(prometheus.WaitReady()) << prometheus.Log();

  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call(scratch, kGood), 0);
  EXPECT_EQ(Call(scratch, kNoTemp), 1);

  const std::vector<Query> cases = {
      {"up{job=\"heatrec\"}", "1"},
      {"heatrec_calls_total", "4"},
      {"heatrec_readings_stored_total", "3"},
      {"heatrec_failures_total{kind=\"bad_request\"}", "1"},
      {"sum(heatrec_failures_total)", "1"},
      {"heatrec_insert_duration_seconds_count", "3"},
      {"heatrec_insert_duration_seconds_bucket{le=\"+Inf\"}", "3"},
      {"heatrec_outcomes_unknown_total", "0"},
      {"heatrec_offered", "1"},
      {"kvt_service_calls_total{service=\"HEATREC\"}", "4"},
      {"kvt_service_failed_total{service=\"HEATREC\"}", "1"},
      {"kvt_service_servers{service=\"HEATREC\"}", "1"},
  };
  ExpectQueries(prometheus, cases);

  // The exposition as served, middleware part included, passes promtool.
  const HttpAnswer scrape = Get(port, "/metrics");
  ASSERT_EQ(scrape.status_line, "HTTP/1.1 200 OK");
  const auto lint = testsupport::Run({"/usr/bin/promtool", "check", "metrics"}, scrape.body);
  EXPECT_EQ(lint.exit_status, 0) << lint.out << lint.err << scrape.body;

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait().exit_status, 0);
}

TEST(MetricsTest, LocalPeersMisusingTheEndpointStallNeitherCallsNorScrapes) {
  CreateTable();
  Scratch scratch;
  const int port = UnusedPort();
  auto server = StartServer(scratch, port);

  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 405 Method Not Allowed"},
      {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  // A fresh connection for each request, as ReadAll reads up to the close. The last request never
  // sends its blank line, so the 431 has to come while the headers are still incomplete.
  for (const auto& c : cases) {
    Conn conn(port);
    ASSERT_TRUE(conn.connected());
    conn.Send(c.request);
    const std::string got = conn.ReadAll();
    // The request is cut to 40 characters to keep the 20000-byte header out of the message.
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line) << c.request.substr(0, 40);
  }

  // Many connections held open, idle or halfway through a request: more than
  // the endpoint keeps. Calls and a scrape are served all the same.
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 40; ++i) {
    // The 15 s limit leaves the server time to close the connection itself before ReadAll below
    // gives up. Even ones stay silent, odd ones stop in the middle of a header; the last, number
    // 39, is one of the latter.
    held.push_back(std::make_unique<Conn>(port, 15));
    if (i % 2) held.back()->Send("GET /metrics HTTP/1.1\r\nHost:");
  }
  EXPECT_EQ(Call(scratch, kGood), 0);
  const HttpAnswer scrape = Get(port, "/metrics");
  EXPECT_EQ(scrape.status_line, "HTTP/1.1 200 OK");
  // The misuse above adds nothing to the calls. The newline in the pattern keeps 1 from matching
  // 10 or 12.
  EXPECT_NE(scrape.body.find("heatrec_calls_total 1\n"), std::string::npos) << scrape.body;
  // How many were shed is left open; the sample just must not read 0.
  EXPECT_EQ(scrape.body.find("heatrec_metrics_connections_closed_total{reason=\"shed\"} 0\n"),
            std::string::npos)
      << scrape.body;
  // The last one held is closed once its time is up, without a word.
  EXPECT_EQ(held.back()->ReadAll(), "");
  held.clear();
  const HttpAnswer after = Get(port, "/metrics");
  EXPECT_EQ(after.body.find("heatrec_metrics_connections_closed_total{reason=\"timed_out\"} 0\n"),
            std::string::npos)
      << after.body;
  EXPECT_NE(after.body.find("heatrec_metrics_requests_total{code=\"431\"} 1\n"), std::string::npos)
      << after.body;
  EXPECT_TRUE(server->Running());
}

// The value of one sample in a scrape of the server at port; -1 when absent.
long Sample(int port, const std::string& sample) {
  // The added newline lets the first line match like the others. With a newline before and a space
  // after, only a whole sample name matches, not a comment line or a longer name; labels must be
  // spelled as served.
  const std::string body = "\n" + Get(port, "/metrics").body;
  const size_t at = body.find("\n" + sample + " ");
  if (at == std::string::npos) return -1;
  // Skips the newline, the name and the space: "heatrec_offered" has 15 characters, so from a
  // match at 0 the number starts at 17. stol stops at the line's end.
  return std::stol(body.substr(at + sample.size() + 2));
}

// A heatrecsv that gives up a lost answer within a second, and its metrics port.
struct Metered {
  int port = UnusedPort();
  std::unique_ptr<Child> server;
  // Waits only for the database message, not for the entry in the run directory, so a test must
  // wait for the offer itself before calling.
  explicit Metered(const Scratch& scratch) {
    server = std::make_unique<Child>(
        std::vector<std::string>{Bin("heatrecsv"), "--", "-c", GetTestDb().Dsn("settleTimeout=1s")},
        scratch.Env({"HEATREC_METRICS=127.0.0.1:" + std::to_string(port)}));
    EXPECT_TRUE(server->WaitFor("Connected to DB ok")) << server->Out() << server->Err();
  }
};

TEST(MetricsTest, FailuresByKindAndSteppingAsideAreCounted) {
  CreateTable();
  Scratch scratch;
  // Both share one run directory and offer the same service, so either may take a call. The checks
  // therefore add up the samples of the two.
  Metered a(scratch), b(scratch);
  const auto sum = [&](const std::string& sample) {
    // An absent sample counts as -1, so one missing at a single server turns an expected 1 into 0.
    return Sample(a.port, sample) + Sample(b.port, sample);
  };
  const auto wait_sum = [&](const std::string& sample, long want) {
    long seen = sum(sample);
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         seen != want && std::chrono::steady_clock::now() < deadline; seen = sum(sample)) {
      std::this_thread::sleep_for(100ms);
    }
    return seen;
  };
  // Each server reports the number of servers of the service, so two of them give 2 + 2. The other
  // kvt_ samples below add up without such doubling.
  ASSERT_EQ(wait_sum("kvt_service_servers{service=\"HEATREC\"}", 4), 4);

  EXPECT_EQ(Call(scratch, kNoTemp), 1);
  EXPECT_EQ(sum("heatrec_failures_total{kind=\"bad_request\"}"), 1);

  GetTestDb().Sql("DROP TABLE heatrec;");
  EXPECT_EQ(Call(scratch, kGood), 1);
  EXPECT_EQ(sum("heatrec_failures_total{kind=\"refused\"}"), 1);
  // Back in place before the database goes down, so that the last call can be stored.
  CreateTable();

  // The database gone: the server that took the call steps aside, the other stays.
  GetTestDb().Down();
  EXPECT_EQ(Call(scratch, kGood), 1);
  // Which of the three kinds the loss is counted as is left open; together they must count the
  // call once.
  EXPECT_EQ(sum("heatrec_failures_total{kind=\"unreachable\"}") +
                sum("heatrec_failures_total{kind=\"lost_not_stored\"}") +
                sum("heatrec_failures_total{kind=\"outcome_unknown\"}"),
            1);
  EXPECT_EQ(sum("heatrec_withdrawals_total"), 1);
  EXPECT_EQ(sum("heatrec_offered"), 1);
  EXPECT_EQ(sum("kvt_service_offered{service=\"HEATREC\"}"), 1);
  GetTestDb().Up();
  // The server that stepped aside returns by itself some time after the database does, hence the
  // wait before the next call.
  EXPECT_EQ(wait_sum("heatrec_offers_again_total", 1), 1);
  EXPECT_EQ(sum("heatrec_offered"), 2);

  EXPECT_EQ(Call(scratch, kGood), 0);
  EXPECT_EQ(sum("heatrec_readings_stored_total"), 1);
  EXPECT_EQ(sum("heatrec_calls_total"), 4);
  EXPECT_EQ(sum("kvt_service_calls_total{service=\"HEATREC\"}"), 4);
  // Of the four calls only the bad request made no insert: the refused one, the one without a
  // database and the stored one are timed, which makes 3.
  EXPECT_EQ(sum("heatrec_insert_duration_seconds_count"), 3);
}

TEST(MetricsTest, ALostAnswerLeftUnknownIsCountedForReconciling) {
  CreateTable();
  Scratch scratch;
  const int port = UnusedPort();
  // Started here rather than through StartServer because the DSN needs its short timeouts: one
  // second for the answer to the insert and one for settling it.
  auto server = std::make_unique<Child>(
      std::vector<std::string>{Bin("heatrecsv"), "--", "-c",
                               GetTestDb().Dsn("readTimeout=1s&settleTimeout=1s")},
      scratch.Env({"HEATREC_METRICS=127.0.0.1:" + std::to_string(port)}));
  ASSERT_TRUE(server->WaitFor("Connected to DB ok")) << server->Out() << server->Err();
  ASSERT_EQ(Sample(port, "heatrec_offered"), 1);
  // Frozen, the database neither answers the insert nor lets it be settled.
  const int db_pid = std::stoi(testsupport::ReadFile(GetTestDb().dir + "/mariadb.pid"));
  // A stopped process keeps its connections open but silent, so the server sees a missing answer
  // rather than a broken connection.
  ASSERT_EQ(kill(db_pid, SIGSTOP), 0);
  const int status = Call(scratch, kGood);
  // Resumed before the status is checked, so that the shared database does not stay frozen
  // whatever the call gave.
  kill(db_pid, SIGCONT);
  EXPECT_EQ(status, 3);  // kvtcall's status for an outcome left unknown
  // The line comes a moment after the reply, with the server's next output.
  EXPECT_TRUE(server->WaitFor("Outcome unknown, reconcile:", 10s)) << server->Out();
  // The one call appears as unknown in three counters and as stored in none. Its insert is timed
  // although no answer came.
  struct Case {
    const char* sample;
    long value;
  } cases[] = {
      {"heatrec_outcomes_unknown_total", 1},
      {"heatrec_failures_total{kind=\"outcome_unknown\"}", 1},
      {"heatrec_settles_total{result=\"unknown\"}", 1},
      {"heatrec_settles_total{result=\"stored\"}", 0},
      {"heatrec_readings_stored_total", 0},
      {"heatrec_insert_duration_seconds_count", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Sample(port, c.sample), c.value) << c.sample;
}

// The samples of one family of a scrape ("name" or "name{labels}" to value).
std::map<std::string, double> Family(const std::string& body, const std::string& name) {
  std::map<std::string, double> samples;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, name.size(), name) != 0) continue;
    if (line.size() > name.size() && line[name.size()] != ' ' && line[name.size()] != '{') continue;
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

TEST(MetricsTest, TheEndpointAnswersAtOnceWhileACallHangsAndTellsOfTheProcessAndTheDatabase) {
  Scraped scraped;
  auto& [scratch, port, server, prometheus] = scraped;
  ASSERT_TRUE(prometheus.WaitReady()) << prometheus.Log();

  // Many calls on one connection: a local insert takes well under 0.5 ms, and
  // the buckets below that edge tell how far under.
  const auto burst =
      testsupport::Run({Bin("kvtcall"), "-n", "300", "HEATREC"}, kGood, scratch.Env());
  ASSERT_EQ(burst.exit_status, 0) << burst.out << burst.err;
  const std::string body = Get(port, "/metrics").body;
  const auto insert = Family(body, "heatrec_insert_duration_seconds_bucket");
  const double below_edge = insert.at("heatrec_insert_duration_seconds_bucket{le=\"0.00025\"}");
  EXPECT_GT(below_edge, 0) << body;
  EXPECT_LT(below_edge, insert.at("heatrec_insert_duration_seconds_bucket{le=\"+Inf\"}")) << body;
  EXPECT_EQ(
      Family(body, "heatrec_call_duration_seconds_count").at("heatrec_call_duration_seconds_count"),
      300);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double last = Family(body, "heatrec_last_insert_timestamp_seconds")
                          .at("heatrec_last_insert_timestamp_seconds");
  EXPECT_GT(last, now - 60);
  EXPECT_LE(last, now + 1);

  // The process and the build as Prometheus reads them.
  const std::vector<Query> cases = {
      {"heatrec_build_info{version=\"" HEATREC_VERSION "\"}", "1"},
      {"process_resident_memory_bytes > bool 1e6", "1"},
      {"process_open_fds > bool 3", "1"},
      {"process_max_fds >= bool process_open_fds", "1"},
      {"process_cpu_seconds_total > bool 0", "1"},
      {"time() - process_start_time_seconds < bool 600", "1"},
      {"heatrec_database_up", "1"},
      {"kvt_withdrawals_total{reason=\"busy\"}", "0"},
      {"kvt_connections_closed_total{reason=\"maxpending\"}", "0"},
      {"kvt_connections_closed_total{reason=\"fd_limit\"}", "0"},
  };
  ExpectQueries(prometheus, cases);

  // The database stopped, nobody calling: the probe finds out.
  GetTestDb().Down();
  EXPECT_EQ(prometheus.WaitFor("heatrec_database_up", "0"), "0") << prometheus.Log();
  GetTestDb().Up();
  EXPECT_EQ(prometheus.WaitFor("heatrec_database_up", "1"), "1") << prometheus.Log();

  // Frozen, the database holds a call: scrapes are answered at once all the
  // same, and tell that the call runs.
  const int db_pid = std::stoi(testsupport::ReadFile(GetTestDb().dir + "/mariadb.pid"));
  ASSERT_EQ(kill(db_pid, SIGSTOP), 0);
  Child caller({"/bin/sh", "-c",
                "printf 'F_TAG\\tfrozen\\nF_TEMP\\t1\\n' | exec " + Bin("kvtcall") + " HEATREC"},
               scratch.Env());
  EXPECT_TRUE(server->WaitFor("tag = frozen,", 5s)) << server->Out();
  // A second call waits behind it, received whole.
  Child behind({"/bin/sh", "-c",
                "printf 'F_TAG\\tbehind\\nF_TEMP\\t1\\n' | exec " + Bin("kvtcall") + " HEATREC"},
               scratch.Env());
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const HttpAnswer during = Get(port, "/metrics");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(during.status_line, "HTTP/1.1 200 OK");
    EXPECT_LE(took, 100ms) << "a scrape while a call hangs";
    EXPECT_NE(during.body.find("heatrec_calls_total 301\n"), std::string::npos) << during.body;
    std::this_thread::sleep_for(200ms);
  }
  kill(db_pid, SIGCONT);
  EXPECT_EQ(caller.Wait().exit_status, 0);
  EXPECT_EQ(behind.Wait().exit_status, 0);
  // The one that waited shows among the waits, at about the second the
  // frozen call took; those of the burst waited for nothing.
  const std::string after = Get(port, "/metrics").body;
  const auto waits = Family(after, "heatrec_wait_duration_seconds_bucket");
  EXPECT_EQ(waits.at("heatrec_wait_duration_seconds_bucket{le=\"+Inf\"}"), 302) << after;
  EXPECT_EQ(waits.at("heatrec_wait_duration_seconds_bucket{le=\"0.5\"}"), 301) << after;
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait().exit_status, 0);
}

TEST(MetricsTest, AnAddressThatCannotBeServedStopsTheStartBeforeTheDatabase) {
  Scratch scratch;
  // A port taken by somebody else.
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  // As in UnusedPort the kernel chose the port, but this socket stays open and listening until
  // after the loop, so the port remains taken for the last case.
  getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string in_use = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // Each message need only be the start of the output, so it may be cut short, as after "the
  // port". The newline within a value must come out as \0a, keeping the message on one line.
  struct Case {
    std::string value, says;
  } cases[] = {
      {"localhost:9464", "HEATREC_METRICS=localhost:9464: not a numeric IPv4 address"},
      {"127.0.0.1:0", "HEATREC_METRICS=127.0.0.1:0: the port is not a number from 1 to 65535"},
      {"9464", "HEATREC_METRICS=9464: expected HOST:PORT"},
      {"127.0.0.1:9\n464", "HEATREC_METRICS=127.0.0.1:9\\0a464: the port"},
      {in_use, "Metrics endpoint " + in_use + ": Address already in use"},
  };
  for (const auto& c : cases) {
    // The DSN is a working one, so only the metrics address can stop the start.
    const auto r = testsupport::Run({Bin("heatrecsv"), "--", "-c", GetTestDb().Dsn()}, "",
                                    scratch.Env({"HEATREC_METRICS=" + c.value}));
    EXPECT_EQ(r.exit_status, 1) << c.value;
    // Position 0: nothing may be printed ahead of the complaint. The next check shows that the
    // address is tried before the database.
    EXPECT_EQ(r.out.find(c.says), 0u) << c.value << ": " << r.out;
    EXPECT_EQ(r.out.find("Connecting to DB"), std::string::npos) << r.out;
  }
  close(taken);
}

}  // namespace
