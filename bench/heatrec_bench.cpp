// HEATREC end to end: a client calls HEATREC through our middleware, heatrecsv
// stores the reading in the InnoDB table heatrec on its one connection. The peer
// is a C program linked with libmariadb doing the same prepared insert with the
// same four values on the same server and table (bench/db_peer.c).
//
//   heatrec_bench DBDIR
//
// DBDIR is a running instance made by scripts/testdb.sh, with the table created.
// Figures:
//   - calls/s of one client against one server, against the peer's inserts/s on
//     one connection, in alternating rounds so that both see the same machine:
//     once with InnoDB flushing its log at every commit, once with the log
//     flushed each second (innodb_flush_log_at_trx_commit 1, then 2);
//   - scale-out, log flushed each second: 1, 2 and 4 servers advertising
//     HEATREC with as many client processes, against as many peer processes
//     each on its own connection;
//   - the server's resident memory before and after 100,000 calls.
// Every figure is also printed as a line "@figure|name|ours|peer|ratio|target"
// for scripts/bench.sh. The exit status is non-zero when a call failed or the
// table does not hold exactly the rows that were acknowledged.
#include <fcntl.h>
#include <mysql.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db_peer.h"
#include "heatrec.fd.h"
#include "kvt/atmi.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kInsert[] = "INSERT INTO heatrec VALUES( ?, ?, ?, ? )";
constexpr char kTag[] = "sensor-bench-01";
constexpr double kTemp = 21.5;
constexpr int kRounds = 6;
constexpr auto kRoundTime = 1s;
constexpr auto kScaleTime = 2s;
constexpr long kMemoryCalls = 100000;

std::map<std::string, std::string> g_env;
std::string g_rundir;

std::map<std::string, std::string> ReadEnv(const std::string& path) {
  std::map<std::string, std::string> vars;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "heatrec_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------
// heatrecsv processes.

class Server {
 public:
  explicit Server(const std::string& log) {
    const std::string dsn = g_env["USER"] + ":" + g_env["PASSWORD"] +
                            "@tcp(127.0.0.1:" + g_env["PORT"] + ")/" + g_env["DATABASE"];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The request printout of every call goes nowhere: it is not what is measured.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> args = {HEATREC_SERVER, "--", "-c", dsn};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, HEATREC_SERVER, &fa, nullptr, argv.data(), environ) != 0)
      Die("cannot start heatrecsv");
    posix_spawn_file_actions_destroy(&fa);
    const std::string link = g_rundir + "/svc/HEATREC/" + std::to_string(pid_);
    for (auto deadline = Clock::now() + 30s; !std::filesystem::exists(link);) {
      if (Clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        Die("heatrecsv did not start; see " + log);
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Server() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resident memory in kB, from /proc.
  long RssKb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------
// The two kinds of caller. Each returns the calls made, or -1 after a failure.

char* g_request = nullptr;
char* g_reply = nullptr;

void MakeRequest() {
  g_request = tpalloc("UBF", nullptr, 1024);
  g_reply = tpalloc("UBF", nullptr, 1024);
  double temp = kTemp;
  if (!g_request || !g_reply ||
      CBchg(g_request, F_TAG, 0, const_cast<char*>(kTag), 0, BFLD_STRING) != 0 ||
      CBchg(g_request, F_TEMP, 0, reinterpret_cast<char*>(&temp), 0, BFLD_DOUBLE) != 0)
    Die("cannot build the request buffer");
}

bool OurCall() {
  long len = 0;
  if (tpcall("HEATREC", g_request, 0, &g_reply, &len, 0) == 0) return true;
  std::fprintf(stderr, "heatrec_bench: tpcall HEATREC: %s\n", tpstrerror(tperrno));
  return false;
}

bool PeerCall() {
  if (db_peer_exec(kTag, kTemp) == 0) return true;
  std::fprintf(stderr, "heatrec_bench: libmariadb: %s\n", db_peer_error());
  return false;
}

void PeerOpen() {
  char error[512] = "";
  if (db_peer_open("127.0.0.1", std::atoi(g_env["PORT"].c_str()), g_env["USER"].c_str(),
                   g_env["PASSWORD"].c_str(), g_env["DATABASE"].c_str(), kInsert, error,
                   sizeof error) != 0)
    Die(std::string("libmariadb: ") + error);
}

struct Run {
  long calls = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(calls) / seconds : 0; }
  Run& operator+=(const Run& o) {
    calls += o.calls;
    seconds += o.seconds;
    return *this;
  }
};

Run CallFor(const std::function<bool()>& call, Clock::duration how_long) {
  const auto start = Clock::now();
  const auto end = start + how_long;
  Run r;
  do {
    if (!call()) return {-1, 0};
    ++r.calls;
  } while (Clock::now() < end);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

Run CallTimes(const std::function<bool()>& call, long n) {
  const auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    if (!call()) return {-1, 0};
  }
  return {n, std::chrono::duration<double>(Clock::now() - start).count()};
}

// n processes calling at once for kScaleTime, each on its own connection; the
// sum of their rates. `open` runs in each process before the common start.
double Concurrently(int n, const std::function<void()>& open, const std::function<bool()>& call,
                    long* total_calls) {
  struct Child {
    pid_t pid;
    int go;      // written by the parent: start
    int result;  // written by the child: its Run
  };
  std::vector<Child> children;
  for (int i = 0; i < n; ++i) {
    int go[2], result[2];
    if (pipe(go) != 0 || pipe(result) != 0) Die("pipe");
    pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      close(result[0]);
      open();
      char byte;
      Run r;
      if (read(go[0], &byte, 1) == 1) r = CallFor(call, kScaleTime);
      if (write(result[1], &r, sizeof r) != sizeof r) _exit(1);
      _exit(0);
    }
    close(go[0]);
    close(result[1]);
    children.push_back({pid, go[1], result[0]});
  }
  for (auto& c : children) {
    if (write(c.go, "g", 1) != 1) Die("cannot start a client");
  }
  double rate = 0;
  bool failed = false;
  for (auto& c : children) {
    Run r;
    if (read(c.result, &r, sizeof r) != sizeof r || r.calls < 0) failed = true;
    rate += r.Rate();
    *total_calls += std::max(0L, r.calls);
    close(c.go);
    close(c.result);
    waitpid(c.pid, nullptr, 0);
  }
  if (failed) Die("a concurrent client failed");
  return rate;
}

// ---------------------------------------------------------------------------
// Administration through libmariadb: emptying and counting the table.

class Admin {
 public:
  Admin() {
    conn_ = mysql_init(nullptr);
    if (!mysql_real_connect(conn_, "127.0.0.1", g_env["USER"].c_str(), g_env["PASSWORD"].c_str(),
                            g_env["DATABASE"].c_str(),
                            static_cast<unsigned>(std::atoi(g_env["PORT"].c_str())), nullptr, 0))
      Die(std::string("admin connection: ") + mysql_error(conn_));
  }
  ~Admin() { mysql_close(conn_); }
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  void Exec(const char* sql) {
    if (mysql_query(conn_, sql) != 0) Die(std::string(sql) + ": " + mysql_error(conn_));
  }
  long Count() {
    Exec("SELECT COUNT(*) FROM heatrec");
    MYSQL_RES* res = mysql_store_result(conn_);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    long n = row && row[0] ? std::atol(row[0]) : -1;
    if (res) mysql_free_result(res);
    return n;
  }

 private:
  MYSQL* conn_;
};

void Figure(const std::string& name, double ours, double peer, const std::string& target) {
  std::printf("@figure|%s|%.0f|%.0f|%.2f|%s\n", name.c_str(), ours, peer,
              peer > 0 ? ours / peer : 0.0, target.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Die("usage: heatrec_bench DBDIR");
  const std::string dbdir = argv[1];
  g_env = ReadEnv(dbdir + "/env");
  if (g_env["PORT"].empty()) Die("no instance described in " + dbdir + "/env");
  g_rundir = dbdir + "/bench-run";
  std::filesystem::remove_all(g_rundir);
  std::filesystem::create_directories(g_rundir);
  std::filesystem::permissions(g_rundir, std::filesystem::perms::owner_all);
  setenv("KVT_RUNDIR", g_rundir.c_str(), 1);
  setenv("KVT_FIELDTBLS", HEATREC_FIELDTBLS, 1);
  const std::string log = dbdir + "/heatrecsv-bench.log";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  Admin admin;
  admin.Exec("TRUNCATE TABLE heatrec");
  long acknowledged = 0;
  auto count = [&acknowledged](Run r) {
    if (r.calls < 0) Die("a call failed");
    acknowledged += r.calls;
    return r;
  };

  std::vector<std::unique_ptr<Server>> servers;
  servers.push_back(std::make_unique<Server>(log));
  const long rss_fresh = servers[0]->RssKb();
  MakeRequest();
  PeerOpen();
  count(CallTimes(OurCall, 1000));
  count(CallTimes(PeerCall, 1000));

  // One client, one server, one connection: rounds alternate which side goes
  // first. First with every commit flushed to disk (the server's default), where
  // the disk sets the pace, then with the log flushed once a second, where the
  // clients and the round trips do.
  auto compare = [&count](const char* what, int rounds) {
    Run ours, peer;
    for (int round = 0; round < rounds; ++round) {
      Run o, p;
      if (round % 2 == 0) {
        o = count(CallFor(OurCall, kRoundTime));
        p = count(CallFor(PeerCall, kRoundTime));
      } else {
        p = count(CallFor(PeerCall, kRoundTime));
        o = count(CallFor(OurCall, kRoundTime));
      }
      std::printf("%s, round %d: HEATREC %.0f calls/s, libmariadb %.0f inserts/s\n", what,
                  round + 1, o.Rate(), p.Rate());
      ours += o;
      peer += p;
    }
    Figure(std::string("HEATREC end to end, InnoDB, ") + what + " (calls/s)", ours.Rate(),
           peer.Rate(), ">= 0.90");
  };
  admin.Exec("SET GLOBAL innodb_flush_log_at_trx_commit = 1");
  compare("flush at commit", kRounds);
  admin.Exec("SET GLOBAL innodb_flush_log_at_trx_commit = 2");
  count(CallTimes(OurCall, 1000));
  count(CallTimes(PeerCall, 1000));
  compare("flush each second", kRounds);

  // Memory over 100,000 calls, measured once the server has settled.
  const long rss_before = servers[0]->RssKb();
  Run many = count(CallTimes(OurCall, kMemoryCalls));
  const long rss_after = servers[0]->RssKb();
  std::printf(
      "heatrecsv VmRSS: %ld kB fresh, %ld kB before and %ld kB after %ld calls "
      "(%.0f calls/s)\n",
      rss_fresh, rss_before, rss_after, kMemoryCalls, many.Rate());
  Figure("heatrecsv VmRSS after/before 100,000 calls (kB)", static_cast<double>(rss_after),
         static_cast<double>(rss_before), "<= 1.05 (flat)");

  // Scale-out: n servers share HEATREC; n clients, each connected to one of them.
  db_peer_close();
  tpterm();
  for (int n : {1, 2, 4}) {
    while (static_cast<int>(servers.size()) < n) servers.push_back(std::make_unique<Server>(log));
    long calls = 0;
    const double o = Concurrently(
        n, [] {}, OurCall, &calls);
    const double p = Concurrently(n, PeerOpen, PeerCall, &calls);
    acknowledged += calls;
    std::printf("scale-out %d: HEATREC %.0f calls/s, libmariadb %.0f inserts/s\n", n, o, p);
    Figure("scale-out " + std::to_string(n) + " server" + (n > 1 ? "s" : "") + ", " +
               std::to_string(n) + " client" + (n > 1 ? "s" : "") + ", flush each second (calls/s)",
           o, p, "-");
  }
  servers.clear();
  admin.Exec("SET GLOBAL innodb_flush_log_at_trx_commit = 1");

  const long rows = admin.Count();
  std::printf("rows stored %ld, calls acknowledged %ld\n", rows, acknowledged);
  tpfree(g_request);
  tpfree(g_reply);
  std::filesystem::remove_all(g_rundir);
  if (rows != acknowledged) Die("the table does not hold one row per acknowledged call");
  return 0;
}
