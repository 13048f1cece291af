// HEATREC end to end: a client calls HEATREC through our middleware, heatrecsv
// stores the reading in the InnoDB table heatrec over TCP, and its standard
// output is a pipe that a reader process drains, as under a supervisor.
//
//   heatrec_bench DBDIR
//
// DBDIR is a running instance made by scripts/testdb.sh, with the table created.
//
// The peer of every end-to-end figure is a relay (bench/relay.c): a C program
// that takes a request of the same size over a Unix socket, does the same
// prepared insert through libmariadb over TCP and replies, printing nothing.
// Its client sends, then waits in a read bounded by the socket's receive limit,
// as tpcall does. A direct insert from a client through libmariadb
// (bench/db_peer.c) is the lower bound.
//
// Every variant has its own clients, each a process that connects once and
// warms up before the first slot (bench/clients.hpp). A round is five slots:
// direct insert, HEATREC or relay, direct insert, the other, direct insert,
// the order of the two drawn anew each round; a round's ratio is HEATREC's rate
// over the relay's in that round. Each figure is the median over the rounds,
// with their range, and the CPU per call of each process (client, server or
// relay, the reader of heatrecsv's output, MariaDB), from the schedstat of
// every thread in /proc, as an outside observer reads it; heatrecsv's output
// thread is also shown on its own. The caller's side has a figure of its own:
// tpcall's CPU per call against the relay's raw client's.
//
// Parts:
//   - one client, InnoDB flushing its log each second (CPU-bound: the
//     headline), then at every commit (disk-bound);
//   - four clients: one heatrecsv for all, and one heatrecsv each, against a
//     relay each; rates and p50/p99 latency;
//   - the system calls per call of heatrecsv with its reader, and of the
//     relay, counted by perf;
//   - the resident memory of heatrecsv before and after 100,000 calls.
// Every figure is also printed as "@figure|name|ours|peer|ratio|target|note"
// for scripts/bench.sh. The exit status is non-zero when a call failed or the
// table does not hold exactly the rows that were acknowledged.
#include <mysql.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clients.hpp"
#include "db_peer.h"
#include "heatrec.fd.h"
#include "kvt/calls.h"
#include "processes.hpp"
#include "slots.hpp"
#include "wire_sizes.hpp"

namespace {

using namespace std::chrono_literals;
using bench::Client;
using bench::CpuNs;
using bench::Die;
using bench::Median;
using bench::Order;

constexpr char kInsert[] = "INSERT INTO heatrec VALUES( ?, ?, ?, ? )";
constexpr char kTag[] = "sensor-bench-01";
constexpr double kTemp = 21.5;
constexpr int kSlotMs = 250;
constexpr int kWarmCalls = 200;
constexpr int kCpuBoundRounds = 30;
constexpr int kDiskBoundRounds = 8;
constexpr int kLoadRounds = 10;
constexpr int kLoadClients = 4;
constexpr int kCountedCalls = 2000;
constexpr int kMemoryCalls = 100000;
// The name of heatrecsv's thread that writes its output out (a part of its CPU).
constexpr char kOutputThread[] = "kvt-output";

bench::Site g_site;

// ---------------------------------------------------------------------------
// The calls, each opened in its client's process.

bench::CallFn OpenHeatrec(const std::string& rundir) {
  setenv("KVT_RUNDIR", rundir.c_str(), 1);
  char* request = tpalloc("UBF", nullptr, 1024);
  char* reply = tpalloc("UBF", nullptr, 1024);
  double temp = kTemp;
  if (!request || !reply ||
      CBchg(request, F_TAG, 0, const_cast<char*>(kTag), 0, BFLD_STRING) != 0 ||
      CBchg(request, F_TEMP, 0, reinterpret_cast<char*>(&temp), 0, BFLD_DOUBLE) != 0)
    Die("cannot build the request buffer");
  return [request, reply]() mutable {
    long len = 0;
    if (tpcall("HEATREC", request, 0, &reply, &len, 0) == 0) return true;
    std::fprintf(stderr, "heatrec_bench: tpcall HEATREC: %s\n", tpstrerror(tperrno));
    return false;
  };
}

bench::CallFn OpenDirect() {
  char error[512] = "";
  if (db_peer_open("127.0.0.1", std::atoi(g_site.db["PORT"].c_str()), g_site.db["USER"].c_str(),
                   g_site.db["PASSWORD"].c_str(), g_site.db["DATABASE"].c_str(), kInsert, error,
                   sizeof error) != 0)
    Die(std::string("libmariadb: ") + error);
  return [] {
    if (db_peer_exec(kTag, kTemp) == 0) return true;
    std::fprintf(stderr, "heatrec_bench: libmariadb: %s\n", db_peer_error());
    return false;
  };
}

// What one HEATREC request puts on the wire, for the relay's request to match.
size_t HeatrecRequestBytes() {
  char* request = tpalloc("UBF", nullptr, 1024);
  double temp = kTemp;
  CBchg(request, F_TAG, 0, const_cast<char*>(kTag), 0, BFLD_STRING);
  CBchg(request, F_TEMP, 0, reinterpret_cast<char*>(&temp), 0, BFLD_DOUBLE);
  const size_t used = static_cast<size_t>(Bused(reinterpret_cast<UBFH*>(request)));
  tpfree(request);
  // A client id as long as the one that tpcall makes up, "heatrec_bench/PID/1".
  const std::string cltid = "heatrec_bench/" + std::to_string(getpid()) + "/1";
  return bench::RequestFrameBytes(std::strlen("HEATREC"), cltid.size(), used);
}

bench::CallFn OpenRelay(const std::string& path, size_t request_bytes) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    Die("cannot connect to the relay at " + path);
  timeval limit{60, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
    Die("cannot set the time limits of the relay's socket");
  // The temperature, the tag, zero bytes up to the size of our request.
  uint32_t len = static_cast<uint32_t>(std::max(request_bytes, sizeof kTemp + sizeof kTag) - 4);
  auto request = std::make_shared<std::vector<char>>(4 + len, '\0');
  std::memcpy(request->data(), &len, 4);
  std::memcpy(request->data() + 4, &kTemp, sizeof kTemp);
  std::memcpy(request->data() + 4 + sizeof kTemp, kTag, sizeof kTag);
  auto reply = std::make_shared<std::vector<char>>(request->size());
  return [fd, request, reply] {
    if (send(fd, request->data(), request->size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request->size())) {
      std::fprintf(stderr, "heatrec_bench: relay: send failed\n");
      return false;
    }
    // As tpcall does: a read that waits, bounded by the socket's receive limit.
    size_t have = 0;
    while (have < reply->size()) {
      ssize_t n = recv(fd, reply->data() + have, reply->size() - have, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
      if (n > 0) have += static_cast<size_t>(n);
    }
    if (have == reply->size()) return true;
    std::fprintf(stderr, "heatrec_bench: relay: no whole reply\n");
    return false;
  };
}

// ---------------------------------------------------------------------------
// Slots.

// A process whose CPU is counted under `role`: every thread of it, or only the
// threads named `thread` (a part of a process counted whole under another role).
struct Watched {
  std::string role;
  pid_t pid;
  const char* thread = nullptr;
};

// A variant: its clients and the processes whose CPU is counted.
struct Variant {
  std::string name;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<Watched> watched;
};

struct Slot {
  double rate = 0;                    // calls/s, all clients together
  std::map<std::string, double> cpu;  // µs per call, by role
  std::vector<float> latency_us;
};

// One slot of v: all its clients call for the same time (or count of calls).
Slot RunSlot(Variant& v, Order order) {
  std::vector<uint64_t> before;
  for (const auto& w : v.watched) before.push_back(CpuNs(w.pid, w.thread));
  for (auto& c : v.clients) c->Begin(order);
  Slot s;
  long calls = 0;
  uint64_t client_ns = 0;
  for (auto& c : v.clients) {
    bench::SlotRun r = c->Collect();
    calls += r.calls;
    s.rate += r.seconds > 0 ? static_cast<double>(r.calls) / r.seconds : 0;
    client_ns += r.cpu_ns;
    s.latency_us.insert(s.latency_us.end(), r.latency_us.begin(), r.latency_us.end());
  }
  const double n = static_cast<double>(std::max(calls, 1L));
  for (size_t i = 0; i < v.watched.size(); ++i)
    s.cpu[v.watched[i].role] +=
        static_cast<double>(CpuNs(v.watched[i].pid, v.watched[i].thread) - before[i]) / 1000.0 / n;
  s.cpu["client"] = static_cast<double>(client_ns) / 1000.0 / n;
  return s;
}

// The slots of one variant over the rounds.
struct Series {
  std::vector<double> rates;
  std::map<std::string, std::vector<double>> cpu;
  std::vector<float> latency_us;

  void Add(const Slot& s) {
    rates.push_back(s.rate);
    for (const auto& [who, us] : s.cpu) cpu[who].push_back(us);
    latency_us.insert(latency_us.end(), s.latency_us.begin(), s.latency_us.end());
  }
  double CpuTotal(const std::vector<std::string>& roles, size_t k) const {
    double sum = 0;
    for (const auto& r : roles) sum += cpu.count(r) ? cpu.at(r)[k] : 0;
    return sum;
  }
};

// The slots of each variant, and the anchor's around them: the mean of the
// two anchor slots on either side (their latencies pooled).
struct RoundsResult {
  std::vector<Series> variants, around;
  Series anchor;
};

Slot Between(const Slot& a, const Slot& b) {
  Slot s;
  s.rate = (a.rate + b.rate) / 2;
  for (const auto& [who, us] : a.cpu) s.cpu[who] = (us + b.cpu.at(who)) / 2;
  s.latency_us = a.latency_us;
  s.latency_us.insert(s.latency_us.end(), b.latency_us.begin(), b.latency_us.end());
  return s;
}

// `rounds` rounds of: anchor, then each of `variants` in a fresh order, each
// followed by the anchor again.
RoundsResult Rounds(Variant& anchor, const std::vector<Variant*>& variants, int rounds,
                    std::mt19937& rng) {
  RoundsResult out;
  out.variants.resize(variants.size());
  out.around.resize(variants.size());
  std::vector<size_t> order(variants.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const Order slot{kSlotMs, 0};
  Slot before = RunSlot(anchor, slot);
  out.anchor.Add(before);
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    std::printf("round %d:", round + 1);
    for (size_t i : order) {
      const Slot mine = RunSlot(*variants[i], slot);
      const Slot after = RunSlot(anchor, slot);
      out.variants[i].Add(mine);
      out.around[i].Add(Between(before, after));
      out.anchor.Add(after);
      std::printf(" %s %.0f, %s %.0f;", variants[i]->name.c_str(), mine.rate, anchor.name.c_str(),
                  after.rate);
      before = after;
    }
    std::printf(" calls/s\n");
  }
  return out;
}

// Calls acknowledged by the clients of v, which are ended.
long Retire(Variant& v) {
  long n = 0;
  for (auto& c : v.clients) n += c->acknowledged();
  v.clients.clear();
  return n;
}

// ---------------------------------------------------------------------------
// Figures.

std::string Fmt(const char* format, double a, double b = 0, double c = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

std::string RangeText(std::vector<double> r) {
  std::sort(r.begin(), r.end());
  return r.empty() ? ""
                   : Fmt("min %.2f max %.2f over %.0f rounds", r.front(), r.back(),
                         static_cast<double>(r.size()));
}

std::string CpuList(const Series& s) {
  std::string text;
  for (const auto& [who, values] : s.cpu)
    text += (text.empty() ? "" : ", ") + who + Fmt(" %.1f", Median(values));
  return text;
}

double Percentile(std::vector<float> v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

void Figure(const std::string& name, double ours, double peer, double ratio,
            const std::string& target, const std::string& note) {
  std::printf("@figure|%s|%s|%s|%.2f|%s|%s\n", name.c_str(), Fmt("%.1f", ours).c_str(),
              Fmt("%.1f", peer).c_str(), ratio, target.c_str(), note.c_str());
}

// Rate and CPU of `ours` against `relay`, slot k of one against slot k of the other.
void CompareFigures(const std::string& what, const Series& ours, const Series& relay,
                    const Series* direct, const std::string& rate_target,
                    const std::string& cpu_target, const std::string& client_target) {
  std::vector<double> ratios, cpu_ratios;
  for (size_t k = 0; k < ours.rates.size() && k < relay.rates.size(); ++k) {
    ratios.push_back(relay.rates[k] > 0 ? ours.rates[k] / relay.rates[k] : 0);
    const double theirs = relay.CpuTotal({"relay"}, k);
    cpu_ratios.push_back(theirs > 0 ? ours.CpuTotal({"heatrecsv", "reader"}, k) / theirs : 0);
  }
  std::string note = "ratio " + RangeText(ratios);
  if (direct) note += Fmt("; direct insert %.0f calls/s", Median(direct->rates));
  note += "; µs CPU/call: " + CpuList(ours) + " vs " + CpuList(relay);
  Figure("HEATREC vs relay, " + what + " (calls/s)", Median(ours.rates), Median(relay.rates),
         Median(ratios), rate_target, note);
  std::vector<double> own, theirs;
  for (size_t k = 0; k < cpu_ratios.size(); ++k) {
    own.push_back(ours.CpuTotal({"heatrecsv", "reader"}, k));
    theirs.push_back(relay.CpuTotal({"relay"}, k));
  }
  Figure("heatrecsv+reader CPU per call vs relay's, " + what + " (µs)", Median(own), Median(theirs),
         Median(cpu_ratios), cpu_target,
         "ratio " + RangeText(cpu_ratios) +
             "; every thread of heatrecsv counted, its output thread " +
             Fmt("%.2f µs of it",
                 ours.cpu.count("output thread") ? Median(ours.cpu.at("output thread")) : 0));
  // The caller's side: tpcall against the relay's raw client (send, then a
  // recv that waits), each in a process of its own, slot k against slot k.
  std::vector<double> client_ratios, own_client, raw_client;
  for (size_t k = 0; k < ours.rates.size() && k < relay.rates.size(); ++k) {
    own_client.push_back(ours.CpuTotal({"client"}, k));
    raw_client.push_back(relay.CpuTotal({"client"}, k));
    client_ratios.push_back(raw_client.back() > 0 ? own_client.back() / raw_client.back() : 0);
  }
  Figure("tpcall client CPU per call vs the relay's raw client, " + what + " (µs)",
         Median(own_client), Median(raw_client), Median(client_ratios), client_target,
         "ratio " + RangeText(client_ratios));
}

void LatencyFigures(const std::string& what, const Series& ours, const Series& relay,
                    const std::string& p99_target) {
  for (double p : {0.5, 0.99}) {
    const double a = Percentile(ours.latency_us, p), b = Percentile(relay.latency_us, p);
    Figure(Fmt("p%.0f latency, ", p * 100) + what + " (µs)", a, b, b > 0 ? a / b : 0,
           p > 0.9 ? p99_target : "-",
           Fmt("over %.0f and %.0f calls", static_cast<double>(ours.latency_us.size()),
               static_cast<double>(relay.latency_us.size())));
  }
}

// ---------------------------------------------------------------------------
// Administration through libmariadb: the flush mode, emptying and counting.

class Admin {
 public:
  Admin() {
    conn_ = mysql_init(nullptr);
    if (!mysql_real_connect(conn_, "127.0.0.1", g_site.db["USER"].c_str(),
                            g_site.db["PASSWORD"].c_str(), g_site.db["DATABASE"].c_str(),
                            static_cast<unsigned>(std::atoi(g_site.db["PORT"].c_str())), nullptr,
                            0))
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

// ---------------------------------------------------------------------------
// System calls per call of the serving processes, counted by perf from the
// kernel's tracepoints: unlike a tracer that stops at each call, it leaves the
// timing alone, and with it the batching of output.

struct SyscallCount {
  double per_call = 0;
  double failed_per_call = 0;
  std::string by_name;  // "recvfrom 1.00, sendto 2.00, ..."
};

constexpr const char* kCountedSyscalls[] = {"read",       "write",   "recvfrom",  "sendto",
                                            "recvmsg",    "sendmsg", "poll",      "ppoll",
                                            "epoll_wait", "futex",   "setsockopt"};

SyscallCount CountSyscalls(Client& client, const std::vector<pid_t>& serving,
                           const std::string& out) {
  std::string pids;
  for (pid_t p : serving) pids += (pids.empty() ? "" : ",") + std::to_string(p);
  std::vector<std::string> args = {"perf",     "stat",
                                   "-x",       ",",
                                   "-o",       out,
                                   "-p",       pids,
                                   "-e",       "raw_syscalls:sys_enter",
                                   "-e",       "raw_syscalls:sys_exit",
                                   "--filter", "ret < 0"};
  for (const char* name : kCountedSyscalls) {
    args.push_back("-e");
    args.push_back(std::string("syscalls:sys_enter_") + name);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const pid_t perf = bench::Spawn(args, &fa);
  posix_spawn_file_actions_destroy(&fa);
  std::this_thread::sleep_for(1s);  // counting by then
  client.Begin(Order{0, kCountedCalls});
  client.Collect();
  std::this_thread::sleep_for(20ms);  // the output written after the last reply
  kill(perf, SIGINT);
  waitpid(perf, nullptr, 0);
  std::erase(bench::Started(), perf);
  // "COUNT,,EVENT,..." a line per event.
  SyscallCount c;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
    if (f.size() < 3 || f[0].empty() || !std::isdigit(static_cast<unsigned char>(f[0][0])))
      continue;
    const double per_call = std::atof(f[0].c_str()) / kCountedCalls;
    const std::string& event = f[2];
    if (event == "raw_syscalls:sys_enter") {
      c.per_call = per_call;
    } else if (event == "raw_syscalls:sys_exit") {
      c.failed_per_call = per_call;
    } else if (per_call >= 0.005) {
      // "syscalls:sys_enter_epoll_wait": the name is what follows "sys_enter_".
      const std::string name = event.substr(event.find("sys_enter_") + sizeof "sys_enter_" - 1);
      c.by_name += (c.by_name.empty() ? "" : ", ") + name + Fmt(" %.2f", per_call);
    }
  }
  return c;
}

// The serving processes: a relay and a heatrecsv for the one-client variants
// (a relay serves one connection at a time), one of each per load client, and
// one heatrecsv for all the load clients.
struct Serving {
  explicit Serving(const std::string& base)
      : relay_one(g_site, base + "/relay.sock"),
        server_one(g_site, base + "/one"),
        shared(g_site, base + "/shared") {
    for (int i = 0; i < kLoadClients; ++i) {
      relays.push_back(
          std::make_unique<bench::Relay>(g_site, base + "/relay" + std::to_string(i) + ".sock"));
      servers.push_back(std::make_unique<bench::Server>(g_site, base + "/own" + std::to_string(i)));
    }
  }
  bench::Relay relay_one;
  bench::Server server_one;
  bench::Server shared;
  std::vector<std::unique_ptr<bench::Relay>> relays;
  std::vector<std::unique_ptr<bench::Server>> servers;
};

std::unique_ptr<Client> HeatrecClient(const std::string& rundir) {
  return std::make_unique<Client>([rundir] { return OpenHeatrec(rundir); }, kWarmCalls);
}

std::unique_ptr<Client> RelayClient(const std::string& socket, size_t request_bytes) {
  return std::make_unique<Client>(
      [socket, request_bytes] { return OpenRelay(socket, request_bytes); }, kWarmCalls);
}

// One client: HEATREC and the relay between slots of the direct insert, with
// the log flushed each second (the headline), then at every commit.
void OneClient(Admin& admin, Variant& direct, Variant& e2e, Variant& relay, std::mt19937& rng) {
  struct Regime {
    const char* what;
    const char* sql;
    int rounds;
    const char* target;
    const char* cpu_target;
    const char* client_target;
  };
  const Regime regimes[] = {
      {"1 client, log flushed each second", "SET GLOBAL innodb_flush_log_at_trx_commit = 2",
       kCpuBoundRounds, ">= 0.97", "<= 1.10", "<= 1.15"},
      {"1 client, log flushed at commit", "SET GLOBAL innodb_flush_log_at_trx_commit = 1",
       kDiskBoundRounds, "-", "-", "-"},
  };
  for (const Regime& r : regimes) {
    admin.Exec(r.sql);
    RoundsResult s = Rounds(direct, {&e2e, &relay}, r.rounds, rng);
    CompareFigures(r.what, s.variants[0], s.variants[1], &s.anchor, r.target, r.cpu_target,
                   r.client_target);
    if (&r == &regimes[0])
      LatencyFigures("1 client, HEATREC vs relay", s.variants[0], s.variants[1], "-");
  }
  admin.Exec("SET GLOBAL innodb_flush_log_at_trx_commit = 2");
}

// Four clients: a heatrecsv each, and one heatrecsv for all, against a relay
// each. Returns the calls acknowledged.
long FourClients(Serving& serving, pid_t mysqld, size_t request_bytes, std::mt19937& rng) {
  Variant relays{"4 relays", {}, {{"mariadb", mysqld}}};
  Variant own{"4 servers", {}, {{"mariadb", mysqld}}};
  Variant shared{"1 server",
                 {},
                 {{"heatrecsv", serving.shared.pid()},
                  {"reader", serving.shared.reader()},
                  {"output thread", serving.shared.pid(), kOutputThread},
                  {"mariadb", mysqld}}};
  for (int i = 0; i < kLoadClients; ++i) {
    relays.clients.push_back(RelayClient(serving.relays[i]->socket(), request_bytes));
    relays.watched.push_back({"relay", serving.relays[i]->pid()});
    own.clients.push_back(HeatrecClient(serving.servers[i]->rundir()));
    own.watched.push_back({"heatrecsv", serving.servers[i]->pid()});
    own.watched.push_back({"reader", serving.servers[i]->reader()});
    own.watched.push_back({"output thread", serving.servers[i]->pid(), kOutputThread});
    shared.clients.push_back(HeatrecClient(serving.shared.rundir()));
  }
  RoundsResult s = Rounds(relays, {&own, &shared}, kLoadRounds, rng);
  CompareFigures("4 clients, a server each vs a relay each", s.variants[0], s.around[0], nullptr,
                 ">= 0.90", "-", "-");
  CompareFigures("4 clients, one server vs a relay each", s.variants[1], s.around[1], nullptr, "-",
                 "-", "-");
  LatencyFigures("4 clients, a server each vs a relay each", s.variants[0], s.around[0], "<= 1.20");
  LatencyFigures("4 clients, one server vs a relay each", s.variants[1], s.around[1], "-");
  return Retire(own) + Retire(shared) + Retire(relays);
}

void Syscalls(Serving& serving, Variant& e2e, Variant& relay, const std::string& base) {
  // perf from linux-perf (scripts/install-deps.sh); without it, or without
  // access to the kernel's tracepoints, the figure says so and the rest goes on.
  if (std::system("perf --version >/dev/null 2>&1") != 0) {
    std::printf(
        "@figure|system calls per call, heatrecsv+reader vs relay|-|-|-|-|not counted: perf "
        "(linux-perf) is not installed\n");
    return;
  }
  const SyscallCount ours =
      CountSyscalls(*e2e.clients[0], {serving.server_one.pid(), serving.server_one.reader()},
                    base + "/syscalls-heatrecsv.txt");
  const SyscallCount theirs =
      CountSyscalls(*relay.clients[0], {serving.relay_one.pid()}, base + "/syscalls-relay.txt");
  if (ours.per_call == 0 || theirs.per_call == 0) {
    std::printf(
        "@figure|system calls per call, heatrecsv+reader vs relay|-|-|-|-|perf counted "
        "nothing: see %s/syscalls-*.txt\n",
        base.c_str());
    return;
  }
  Figure("system calls per call, heatrecsv+reader vs relay", ours.per_call, theirs.per_call,
         theirs.per_call > 0 ? ours.per_call / theirs.per_call : 0, "-",
         "ours: " + ours.by_name + Fmt("; failed %.2f", ours.failed_per_call) +
             "; relay: " + theirs.by_name + Fmt("; failed %.2f", theirs.failed_per_call));
}

// Memory over 100,000 calls, once the server has settled.
void Memory(const bench::Server& server, Client& client, long rss_fresh) {
  const long rss_before = bench::RssKb(server.pid());
  const auto start = std::chrono::steady_clock::now();
  client.Begin(Order{0, kMemoryCalls});
  client.Collect();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_after = bench::RssKb(server.pid());
  Figure("heatrecsv VmRSS after/before 100,000 calls (kB)", static_cast<double>(rss_after),
         static_cast<double>(rss_before),
         static_cast<double>(rss_after) / static_cast<double>(rss_before), "<= 1.05",
         Fmt("fresh %.0f kB; %.0f calls/s", static_cast<double>(rss_fresh), kMemoryCalls / secs));
}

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
  g_site.db = bench::ReadEnv(dbdir + "/env");
  if (g_site.db["PORT"].empty()) Die("no instance described in " + dbdir + "/env");
  g_site.log = dbdir + "/heatrecsv-bench.log";
  g_site.server_bin = HEATREC_SERVER;
  g_site.relay_bin = HEATREC_RELAY;
  const std::string base = dbdir + "/bench-run";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  std::filesystem::permissions(base, std::filesystem::perms::owner_all);
  setenv("KVT_FIELDTBLS", HEATREC_FIELDTBLS, 1);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::printf("slot %d ms, shuffle seed %u\n", kSlotMs, seed);

  Admin admin;
  admin.Exec("TRUNCATE TABLE heatrec");
  const pid_t mysqld = DatabasePid(dbdir);
  const size_t request_bytes = HeatrecRequestBytes();
  Serving serving(base);
  const long rss_fresh = bench::RssKb(serving.server_one.pid());

  Variant direct{"direct insert", {}, {{"mariadb", mysqld}}};
  direct.clients.push_back(std::make_unique<Client>(OpenDirect, kWarmCalls));
  Variant e2e{"HEATREC",
              {},
              {{"heatrecsv", serving.server_one.pid()},
               {"reader", serving.server_one.reader()},
               {"output thread", serving.server_one.pid(), kOutputThread},
               {"mariadb", mysqld}}};
  e2e.clients.push_back(HeatrecClient(serving.server_one.rundir()));
  Variant relay{"relay", {}, {{"relay", serving.relay_one.pid()}, {"mariadb", mysqld}}};
  relay.clients.push_back(RelayClient(serving.relay_one.socket(), request_bytes));

  OneClient(admin, direct, e2e, relay, rng);
  long acknowledged = FourClients(serving, mysqld, request_bytes, rng);
  Syscalls(serving, e2e, relay, base);
  Memory(serving.server_one, *e2e.clients[0], rss_fresh);
  acknowledged += Retire(direct) + Retire(e2e) + Retire(relay);

  const long rows = admin.Count();
  std::printf("rows stored %ld, calls acknowledged %ld\n", rows, acknowledged);
  if (rows != acknowledged) Die("the table does not hold one row per acknowledged call");
  return 0;
}
