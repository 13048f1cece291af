// HEATREC end to end: a client calls HEATREC through our middleware, heatrecsv
// stores the reading in the InnoDB table heatrec on its one connection.
//
//   heatrec_bench DBDIR
//
// DBDIR is a running instance made by scripts/testdb.sh, with the table created.
//
// The anchor of every end-to-end figure is a relay (bench/relay.c): a C
// program that receives a request of the same size over a Unix socket, does the
// same prepared insert through libmariadb and replies, at no cost of its own
// beyond that. Its client sends, waits in poll and reads, as ours does. A direct
// insert from the client through libmariadb (bench/db_peer.c) is shown as the
// lower bound of the cost.
//
// Every variant runs in short slots in shuffled order, each slot between two
// slots of its anchor; a slot's ratio is its rate over the mean of those two
// anchor slots, and the figures are the min, median and max of those ratios.
// Beside each rate: the CPU per call of each process involved (client, server
// or relay, the reader of heatrecsv's output, MariaDB), from /proc schedstat.
//
// Variants:
//   - one client: the direct insert; HEATREC with heatrecsv's standard output
//     to a pipe read by another process (as under a supervisor); HEATREC with
//     it to /dev/null. Once with InnoDB flushing its log at every commit, once
//     with the log flushed each second.
//   - scale-out, log flushed each second, 4 clients: 1, 2 and 4 servers against
//     4 relays. Each server has its own run directory and the clients are
//     spread evenly over them, as over the relays.
//   - the resident memory of heatrecsv before and after 100,000 calls.
// Every figure is also printed as a line
// "@figure|name|ours|peer|ratio|target|note" for scripts/bench.sh. The exit
// status is non-zero when a call failed or the table does not hold exactly the
// rows that were acknowledged.
#include <fcntl.h>
#include <mysql.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "calls/frame.hpp"
#include "db_peer.h"
#include "heatrec.fd.h"
#include "kvt/calls.h"
#include "slots.hpp"
#include "ubf/wire.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::CpuNs;
using bench::Median;
using bench::OwnCpuNs;

constexpr char kInsert[] = "INSERT INTO heatrec VALUES( ?, ?, ?, ? )";
constexpr char kTag[] = "sensor-bench-01";
constexpr double kTemp = 21.5;
constexpr auto kSlot = 500ms;
constexpr int kWarmCalls = 50;
constexpr long kMemoryCalls = 100000;
constexpr int kScaleClients = 4;

std::map<std::string, std::string> g_env;
std::string g_base;  // the directory of run directories, sockets and logs
std::string g_log;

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

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

void WaitForPath(const std::string& path, pid_t pid, const std::string& what) {
  for (auto deadline = Clock::now() + 30s; !std::filesystem::exists(path);) {
    if (Clock::now() > deadline || waitpid(pid, nullptr, WNOHANG) == pid)
      Die(what + " did not start; see " + g_log);
    std::this_thread::sleep_for(10ms);
  }
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// ---------------------------------------------------------------------------
// The processes on the serving side.

enum class Output { kPipe, kDevNull };

// heatrecsv in a run directory of its own; its standard output goes to
// /dev/null or into a pipe that a `cat` reads (to /dev/null).
class Server {
 public:
  Server(const std::string& rundir, Output output) : rundir_(rundir) {
    const std::string dsn = g_env["USER"] + ":" + g_env["PASSWORD"] +
                            "@tcp(127.0.0.1:" + g_env["PORT"] + ")/" + g_env["DATABASE"];
    std::filesystem::create_directories(rundir);
    std::filesystem::permissions(rundir, std::filesystem::perms::owner_all);
    int out_pipe[2] = {-1, -1};
    if (output == Output::kPipe) {
      if (pipe2(out_pipe, O_CLOEXEC) != 0) Die("pipe");
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, out_pipe[0], 0);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      std::vector<std::string> args = {"cat"};
      if (posix_spawnp(&reader_, "cat", &fa, nullptr, Argv(args).data(), environ) != 0)
        Die("cannot start cat");
      posix_spawn_file_actions_destroy(&fa);
      close(out_pipe[0]);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (output == Output::kPipe) {
      posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "KVT_RUNDIR=", 11) != 0) env.emplace_back(*e);
    }
    env.push_back("KVT_RUNDIR=" + rundir);
    std::vector<std::string> args = {HEATREC_SERVER, "--", "-c", dsn};
    if (posix_spawn(&pid_, HEATREC_SERVER, &fa, nullptr, Argv(args).data(), Argv(env).data()) != 0)
      Die("cannot start heatrecsv");
    posix_spawn_file_actions_destroy(&fa);
    if (out_pipe[1] >= 0) close(out_pipe[1]);
    WaitForPath(rundir + "/svc/HEATREC/" + std::to_string(pid_), pid_, "heatrecsv");
  }
  ~Server() {
    Stop(pid_);
    Stop(reader_);  // ends by itself once the server has; waited for here
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  pid_t pid() const { return pid_; }
  pid_t reader() const { return reader_; }
  const std::string& rundir() const { return rundir_; }

  // Resident memory in kB, from /proc.
  long RssKb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }

 private:
  std::string rundir_;
  pid_t pid_ = -1;
  pid_t reader_ = -1;
};

class Relay {
 public:
  explicit Relay(const std::string& socket) : socket_(socket) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> args = {HEATREC_RELAY,    socket,        "127.0.0.1",
                                     g_env["PORT"],    g_env["USER"], g_env["PASSWORD"],
                                     g_env["DATABASE"]};
    if (posix_spawn(&pid_, HEATREC_RELAY, &fa, nullptr, Argv(args).data(), environ) != 0)
      Die("cannot start the relay");
    posix_spawn_file_actions_destroy(&fa);
    WaitForPath(socket, pid_, "the relay");
  }
  ~Relay() {
    Stop(pid_);
    unlink(socket_.c_str());
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------
// The callers. Each call returns false after a failure (reported).

char* g_request = nullptr;
char* g_reply = nullptr;
size_t g_frame_bytes = 0;  // what one HEATREC request puts on the wire

void MakeRequest() {
  g_request = tpalloc("UBF", nullptr, 1024);
  g_reply = tpalloc("UBF", nullptr, 1024);
  double temp = kTemp;
  if (!g_request || !g_reply ||
      CBchg(g_request, F_TAG, 0, const_cast<char*>(kTag), 0, BFLD_STRING) != 0 ||
      CBchg(g_request, F_TEMP, 0, reinterpret_cast<char*>(&temp), 0, BFLD_DOUBLE) != 0)
    Die("cannot build the request buffer");
  // A client id as long as the one that tpcall makes up, "heatrec_bench/PID/1".
  const size_t wire = static_cast<size_t>(kvt_ubf_wire_size(g_request));
  const std::string cltid = "heatrec_bench/" + std::to_string(getpid()) + "/1";
  char head[kvt::calls::kMaxRequestHeadSize];
  g_frame_bytes = kvt::calls::EncodeRequestHead(head, "HEATREC", 7, cltid.data(), cltid.size(), 0,
                                                -1, 1, wire) +
                  wire;
}

bool OurCall() {
  long len = 0;
  if (tpcall("HEATREC", g_request, 0, &g_reply, &len, 0) == 0) return true;
  std::fprintf(stderr, "heatrec_bench: tpcall HEATREC: %s\n", tpstrerror(tperrno));
  return false;
}

bool DirectCall() {
  if (db_peer_exec(kTag, kTemp) == 0) return true;
  std::fprintf(stderr, "heatrec_bench: libmariadb: %s\n", db_peer_error());
  return false;
}

void DirectOpen() {
  char error[512] = "";
  if (db_peer_open("127.0.0.1", std::atoi(g_env["PORT"].c_str()), g_env["USER"].c_str(),
                   g_env["PASSWORD"].c_str(), g_env["DATABASE"].c_str(), kInsert, error,
                   sizeof error) != 0)
    Die(std::string("libmariadb: ") + error);
}

int g_relay_fd = -1;
std::vector<char> g_relay_request;
std::vector<char> g_relay_reply;

void RelayOpen(const std::string& path) {
  g_relay_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (g_relay_fd < 0 || connect(g_relay_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    Die("cannot connect to the relay at " + path);
  // The same size as our request: temperature, tag, zero bytes up to the size.
  uint32_t len = static_cast<uint32_t>(std::max(g_frame_bytes, sizeof kTemp + sizeof kTag) - 4);
  g_relay_request.assign(4 + len, '\0');
  std::memcpy(g_relay_request.data(), &len, 4);
  std::memcpy(g_relay_request.data() + 4, &kTemp, sizeof kTemp);
  std::memcpy(g_relay_request.data() + 4 + sizeof kTemp, kTag, sizeof kTag);
  g_relay_reply.resize(g_relay_request.size());
}

bool RelayCall() {
  if (send(g_relay_fd, g_relay_request.data(), g_relay_request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(g_relay_request.size())) {
    std::fprintf(stderr, "heatrec_bench: relay: send failed\n");
    return false;
  }
  size_t have = 0;
  while (have < g_relay_reply.size()) {
    pollfd p{g_relay_fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) break;
    ssize_t n =
        recv(g_relay_fd, g_relay_reply.data() + have, g_relay_reply.size() - have, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) have += static_cast<size_t>(n);
  }
  if (have == g_relay_reply.size()) return true;
  std::fprintf(stderr, "heatrec_bench: relay: no whole reply\n");
  return false;
}

// ---------------------------------------------------------------------------
// Slots.

enum class Kind { kDirect, kRelay, kHeatrec };

// One variant: how its clients call, each client's target (a run directory or
// a relay socket), and the processes whose CPU is counted.
struct Variant {
  std::string name;
  Kind kind;
  std::vector<std::string> targets;  // one per client
  std::vector<std::pair<std::string, pid_t>> watched;
};

struct ChildRun {
  long calls = 0;
  double seconds = 0;
  uint64_t cpu_ns = 0;
};

struct SlotResult {
  long calls = 0;
  double rate = 0;                    // calls/s, all clients together
  std::map<std::string, double> cpu;  // µs per call, by process
};

// Runs one slot of v: every client connects and warms up, then all call for kSlot.
SlotResult RunSlot(const Variant& v) {
  struct Child {
    pid_t pid;
    int go;
    int result;
  };
  std::vector<Child> children;
  for (const auto& target : v.targets) {
    int go[2], result[2];
    if (pipe(go) != 0 || pipe(result) != 0) Die("pipe");
    pid_t pid = fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      close(go[1]);
      close(result[0]);
      std::function<bool()> call;
      switch (v.kind) {
        case Kind::kDirect:
          DirectOpen();
          call = DirectCall;
          break;
        case Kind::kRelay:
          RelayOpen(target);
          call = RelayCall;
          break;
        case Kind::kHeatrec:
          setenv("KVT_RUNDIR", target.c_str(), 1);
          call = OurCall;
          break;
      }
      ChildRun r;
      for (int i = 0; i < kWarmCalls; ++i) {
        if (!call()) _exit(1);
      }
      r.calls = kWarmCalls;  // acknowledged rows; replaced by the timed ones below
      if (write(result[1], &r, sizeof r) != sizeof r) _exit(1);
      char byte;
      r = ChildRun{};
      if (read(go[0], &byte, 1) == 1) {
        const uint64_t cpu0 = OwnCpuNs();
        const auto start = Clock::now();
        const auto end = start + kSlot;
        do {
          if (!call()) {
            r.calls = -1;
            break;
          }
          ++r.calls;
        } while (Clock::now() < end);
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.cpu_ns = OwnCpuNs() - cpu0;
      }
      if (write(result[1], &r, sizeof r) != sizeof r) _exit(1);
      _exit(0);
    }
    close(go[0]);
    close(result[1]);
    children.push_back({pid, go[1], result[0]});
  }
  SlotResult out;
  bool failed = false;
  long warm_calls = 0;
  for (auto& c : children) {
    ChildRun warm;
    if (read(c.result, &warm, sizeof warm) != sizeof warm) failed = true;
    warm_calls += warm.calls;
  }
  std::vector<uint64_t> before;
  for (const auto& w : v.watched) before.push_back(CpuNs(w.second));
  for (auto& c : children) {
    if (write(c.go, "g", 1) != 1) failed = true;
  }
  uint64_t client_ns = 0;
  for (auto& c : children) {
    ChildRun r;
    if (read(c.result, &r, sizeof r) != sizeof r || r.calls < 0) failed = true;
    out.calls += std::max(0L, r.calls);
    out.rate += r.seconds > 0 ? static_cast<double>(r.calls) / r.seconds : 0;
    client_ns += r.cpu_ns;
  }
  for (size_t i = 0; i < v.watched.size(); ++i) {
    double ns = static_cast<double>(CpuNs(v.watched[i].second) - before[i]);
    out.cpu[v.watched[i].first] += out.calls ? ns / 1000.0 / static_cast<double>(out.calls) : 0;
  }
  out.cpu["client"] =
      out.calls ? static_cast<double>(client_ns) / 1000.0 / static_cast<double>(out.calls) : 0;
  for (auto& c : children) {
    close(c.go);
    close(c.result);
    int status = 0;
    waitpid(c.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
  }
  if (failed) Die("a client of " + v.name + " failed");
  out.calls += warm_calls;
  return out;
}

struct Summary {
  std::vector<double> rates, anchor_rates, ratios;
  std::map<std::string, std::vector<double>> cpu, anchor_cpu;
};

std::string CpuList(const std::map<std::string, std::vector<double>>& cpu) {
  std::string s;
  char buf[96];
  for (const auto& [who, values] : cpu) {
    std::snprintf(buf, sizeof buf, "%s%s %.1f", s.empty() ? "" : ", ", who.c_str(), Median(values));
    s += buf;
  }
  return s;
}

std::string CpuText(const std::map<std::string, std::vector<double>>& cpu) {
  return CpuList(cpu) + " µs CPU/call";
}

// "min X max Y over N slots" of a set of per-slot ratios.
std::string RangeText(std::vector<double> r) {
  std::sort(r.begin(), r.end());
  char range[96];
  std::snprintf(range, sizeof range, "min %.2f max %.2f over %zu slots", r.empty() ? 0 : r.front(),
                r.empty() ? 0 : r.back(), r.size());
  return range;
}

// Rounds of: anchor, then each variant in a shuffled order, each followed by
// the anchor again. Returns each variant's summary, by index.
std::vector<Summary> Compare(const char* what, const Variant& anchor,
                             const std::vector<Variant>& variants, int rounds, long* acknowledged,
                             std::mt19937& rng) {
  std::vector<Summary> sums(variants.size());
  std::vector<size_t> order(variants.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    SlotResult before = RunSlot(anchor);
    *acknowledged += before.calls;
    for (size_t i : order) {
      SlotResult mine = RunSlot(variants[i]);
      SlotResult after = RunSlot(anchor);
      *acknowledged += mine.calls + after.calls;
      const double anchor_rate = (before.rate + after.rate) / 2;
      Summary& s = sums[i];
      s.rates.push_back(mine.rate);
      s.anchor_rates.push_back(anchor_rate);
      s.ratios.push_back(anchor_rate > 0 ? mine.rate / anchor_rate : 0);
      for (const auto& [who, us] : mine.cpu) s.cpu[who].push_back(us);
      for (const auto& [who, us] : after.cpu) {
        auto it = before.cpu.find(who);
        s.anchor_cpu[who].push_back(it == before.cpu.end() ? us : (it->second + us) / 2);
      }
      std::printf("%s, round %d: %s %.0f calls/s, %s %.0f calls/s (mean of the slots around)\n",
                  what, round + 1, variants[i].name.c_str(), mine.rate, anchor.name.c_str(),
                  anchor_rate);
      before = after;
    }
  }
  return sums;
}

void Figure(const std::string& name, double ours, double peer, double ratio,
            const std::string& target, const std::string& note) {
  std::printf("@figure|%s|%.0f|%.0f|%.2f|%s|%s\n", name.c_str(), ours, peer, ratio, target.c_str(),
              note.c_str());
}

// Prints a variant's figure: median rates and ratio, the ratios' range, and the
// CPU per call of each process beside the anchor's.
void Report(const std::string& name, const Summary& s, const std::string& target) {
  const std::string range = "ratio " + RangeText(s.ratios);
  std::printf("%s: %s; ours: %s; anchor: %s\n", name.c_str(), range.c_str(), CpuText(s.cpu).c_str(),
              CpuText(s.anchor_cpu).c_str());
  Figure(name, Median(s.rates), Median(s.anchor_rates), Median(s.ratios), target,
         range + "; µs CPU/call: " + CpuList(s.cpu) + " vs " + CpuList(s.anchor_cpu));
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

pid_t DatabasePid(const std::string& dbdir) {
  std::ifstream in(dbdir + "/mariadb.pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Die("usage: heatrec_bench DBDIR");
  const std::string dbdir = argv[1];
  g_env = ReadEnv(dbdir + "/env");
  if (g_env["PORT"].empty()) Die("no instance described in " + dbdir + "/env");
  g_base = dbdir + "/bench-run";
  std::filesystem::remove_all(g_base);
  std::filesystem::create_directories(g_base);
  std::filesystem::permissions(g_base, std::filesystem::perms::owner_all);
  setenv("KVT_FIELDTBLS", HEATREC_FIELDTBLS, 1);
  g_log = dbdir + "/heatrecsv-bench.log";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::printf("slot %lld ms, shuffle seed %u\n", static_cast<long long>(kSlot.count()), seed);

  Admin admin;
  admin.Exec("TRUNCATE TABLE heatrec");
  long acknowledged = 0;
  MakeRequest();
  const pid_t mysqld = DatabasePid(dbdir);

  // One client: a server writing to a pipe, one writing to /dev/null, a relay.
  Server piped(g_base + "/pipe", Output::kPipe);
  Server quiet(g_base + "/null", Output::kDevNull);
  const long rss_fresh = piped.RssKb();
  std::vector<std::unique_ptr<Relay>> relays;
  for (int i = 0; i < kScaleClients; ++i)
    relays.push_back(std::make_unique<Relay>(g_base + "/relay" + std::to_string(i) + ".sock"));

  const Variant relay1{"relay",
                       Kind::kRelay,
                       {relays[0]->socket()},
                       {{"relay", relays[0]->pid()}, {"mariadb", mysqld}}};
  const std::vector<Variant> one = {
      {"direct insert", Kind::kDirect, {""}, {{"mariadb", mysqld}}},
      {"HEATREC, stdout to a pipe",
       Kind::kHeatrec,
       {piped.rundir()},
       {{"heatrecsv", piped.pid()}, {"reader", piped.reader()}, {"mariadb", mysqld}}},
      {"HEATREC, stdout to /dev/null",
       Kind::kHeatrec,
       {quiet.rundir()},
       {{"heatrecsv", quiet.pid()}, {"mariadb", mysqld}}},
  };
  auto report_one = [&one](const char* mode, const std::vector<Summary>& sums) {
    for (size_t i = 0; i < one.size(); ++i) {
      const bool ours = one[i].kind == Kind::kHeatrec;
      Report(one[i].name + " vs relay, " + mode + " (calls/s)", sums[i],
             ours ? ">= 0.97" : "- (lower bound)");
    }
    // The server's own CPU against the relay's, slot by slot: each slot of the
    // server against the mean of the relay slots around it.
    const Summary& p = sums[1];
    const std::vector<double>& ours = p.cpu.at("heatrecsv");
    const std::vector<double>& relay = p.anchor_cpu.at("relay");
    std::vector<double> ratios;
    for (size_t k = 0; k < ours.size() && k < relay.size(); ++k)
      ratios.push_back(relay[k] > 0 ? ours[k] / relay[k] : 0);
    std::printf(
        "@figure|heatrecsv CPU per call vs relay's, stdout to a pipe, %s (µs)|%.1f|%.1f|"
        "%.2f|<= 1.15|ratio %s\n",
        mode, Median(ours), Median(relay), Median(ratios), RangeText(ratios).c_str());
  };

  admin.Exec("SET GLOBAL innodb_flush_log_at_trx_commit = 1");
  report_one("flush at commit", Compare("flush at commit", relay1, one, 6, &acknowledged, rng));
  admin.Exec("SET GLOBAL innodb_flush_log_at_trx_commit = 2");
  report_one("flush each second",
             Compare("flush each second", relay1, one, 12, &acknowledged, rng));

  // Memory over 100,000 calls, measured once the server has settled.
  {
    setenv("KVT_RUNDIR", piped.rundir().c_str(), 1);
    const long rss_before = piped.RssKb();
    const auto start = Clock::now();
    for (long i = 0; i < kMemoryCalls; ++i) {
      if (!OurCall()) Die("a call failed");
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    acknowledged += kMemoryCalls;
    tpterm();
    const long rss_after = piped.RssKb();
    std::printf(
        "heatrecsv VmRSS: %ld kB fresh, %ld kB before and %ld kB after %ld calls "
        "(%.0f calls/s)\n",
        rss_fresh, rss_before, rss_after, kMemoryCalls, kMemoryCalls / secs);
    Figure("heatrecsv VmRSS after/before 100,000 calls (kB)", static_cast<double>(rss_after),
           static_cast<double>(rss_before),
           static_cast<double>(rss_after) / static_cast<double>(rss_before), "<= 1.05 (flat)",
           "fresh " + std::to_string(rss_fresh) + " kB; " +
               std::to_string(static_cast<long>(kMemoryCalls / secs)) + " calls/s");
  }

  // Scale-out: 4 clients over 1, 2 and 4 servers (stdout to pipes), against 4
  // relays. Servers of one variant share nothing but the database.
  std::vector<std::unique_ptr<Server>> scale_servers;
  Variant relays4{"4 relays", Kind::kRelay, {}, {{"mariadb", mysqld}}};
  for (int i = 0; i < kScaleClients; ++i) {
    relays4.targets.push_back(relays[i]->socket());
    relays4.watched.push_back({"relays", relays[i]->pid()});
  }
  std::vector<Variant> scale;
  for (int n : {1, 2, 4}) {
    Variant v{std::to_string(n) + " server" + (n > 1 ? "s" : ""), Kind::kHeatrec, {}, {}};
    std::vector<std::string> dirs;
    for (int i = 0; i < n; ++i) {
      scale_servers.push_back(std::make_unique<Server>(
          g_base + "/scale" + std::to_string(n) + "-" + std::to_string(i), Output::kPipe));
      dirs.push_back(scale_servers.back()->rundir());
      v.watched.push_back({"heatrecsv", scale_servers.back()->pid()});
      v.watched.push_back({"readers", scale_servers.back()->reader()});
    }
    v.watched.push_back({"mariadb", mysqld});
    for (int c = 0; c < kScaleClients; ++c) v.targets.push_back(dirs[c * n / kScaleClients]);
    scale.push_back(v);
  }
  auto sums = Compare("scale-out", relays4, scale, 8, &acknowledged, rng);
  for (size_t i = 0; i < scale.size(); ++i) {
    Report("scale-out " + scale[i].name + ", 4 clients vs 4 relays, flush each second (calls/s)",
           sums[i], i + 1 == scale.size() ? ">= 0.90" : "-");
  }
  scale_servers.clear();
  admin.Exec("SET GLOBAL innodb_flush_log_at_trx_commit = 1");

  const long rows = admin.Count();
  std::printf("rows stored %ld, calls acknowledged %ld\n", rows, acknowledged);
  tpfree(g_request);
  tpfree(g_reply);
  if (rows != acknowledged) Die("the table does not hold one row per acknowledged call");
  return 0;
}
