// The servers of HEATREC over a three-node cluster where every node, with its
// heatrecsv, is a host of its own (scripts/netcluster.sh): a node killed, frozen,
// cut off; a server killed; the quorum lost; one server left. Callers in the
// outer namespace reach the servers through one run directory, half of them on
// a new connection per call. Each scenario prints what became of the calls and
// fails on a reply that does not tell the truth about the table, a server that
// offers again before its node is synced, or a call that waits on a stuck server
// while another one serves.
//
// Without HEATREC_NETCLUSTER_FULL=1 only the scenarios marked short run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "heatrec.fd.h"
#include "kvt/calls.h"
#include "testsupport/process.hpp"
#include "testsupport/testcluster.hpp"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using testsupport::Child;

const std::string kSourceDir = HEATREC_SOURCE_DIR;
const std::string kNet = kSourceDir + "/scripts/netcluster.sh";
const std::string kDir = HEATREC_NETCLUSTER_DIR;
constexpr int kNodes = 3;
constexpr int kCallers = 8;  // the first half on a new connection per call

// Long enough for a node that is back at once, short enough that a server whose
// node is gone answers soon.
const std::string kParams = "settleTimeout=3s&readTimeout=10s";
// How long a call may wait for a server beyond its own database time while
// another server serves.
constexpr auto kStallBound = 1s;
// A server's lines are seen by following its output: this much later at most,
// on a busy machine.
constexpr auto kPoll = 5ms;
constexpr auto kSeenLate = 100ms;
// How long after an offer its node is watched for signs that it was not synced.
constexpr auto kOfferWatch = 10s;

long long MsOf(Clock::duration d) { return std::chrono::duration_cast<Ms>(d).count(); }

// The hosts of this run, from what netcluster.sh wrote.
struct Net {
  std::string outer;
  std::vector<std::string> addrs;  // of node n at [n - 1]
  testsupport::TestCluster cluster;

  // To node n, the other nodes listed for settling through the cluster.
  std::string Dsn(int node) const {
    std::string others;
    for (int n = 1; n <= kNodes; ++n) {
      if (n != node) others += (others.empty() ? "" : ",") + addrs.at(size_t(n - 1)) + ":3306";
    }
    return cluster.user + ":" + cluster.password + "@tcp(" + addrs.at(size_t(node - 1)) +
           ":3306)/" + cluster.database + "?" + kParams + "&clusterNodes=" + others;
  }
};
Net g_net;

testsupport::ProcessResult NetScript(const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit = 60s) {
  std::vector<std::string> argv = {"/bin/bash", kNet};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::Run(argv, "", {"HEATREC_NETCLUSTER_OWNER=" + std::to_string(getpid())},
                          limit);
}

class NetClusterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const auto r = NetScript({"start", kDir}, 400s);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    const auto net = testsupport::ReadEnvFile(kDir + "/net");
    const auto env = testsupport::ReadEnvFile(kDir + "/cluster/env");
    g_net.outer = net.at("OUTER");
    g_net.cluster.dir = kDir + "/cluster";
    g_net.cluster.database = env.at("DATABASE");
    g_net.cluster.user = env.at("USER");
    g_net.cluster.password = env.at("PASSWORD");
    for (int n = 1; n <= kNodes; ++n) {
      g_net.addrs.push_back(net.at("ADDR" + std::to_string(n)));
      g_net.cluster.ports.push_back(3306);
    }
    // The callers are a host of the outer namespace: the threads started from
    // here on, and the programs, live there.
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = open(("/run/netns/" + g_net.outer).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "no namespace " << g_net.outer;
    EXPECT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
  }
  void TearDown() override {
    if (g_net.outer.empty()) return;
    // Out of the namespaces before they go: what still runs in them is ended.
    if (home_ >= 0) {
      EXPECT_EQ(setns(home_, CLONE_NEWNET), 0);
      close(home_);
    }
    const auto r = NetScript({"stop", kDir}, 120s);
    EXPECT_EQ(r.exit_status, 0) << r.err;
  }

 private:
  int home_ = -1;
};

[[maybe_unused]] const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new NetClusterEnvironment);

std::string Tail(const std::string& text, size_t bytes = 2000) {
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// SQL as the administrator on node n, without waiting long for a node that
// does not answer: the client's tab-separated output, empty on failure.
std::string AdminSql(int node, const std::string& sql, std::chrono::milliseconds limit = 20s) {
  const auto r =
      testsupport::Run({"/bin/bash", kSourceDir + "/scripts/testcluster.sh", "sql",
                        g_net.cluster.dir, std::to_string(node), "--batch", "--skip-column-names",
                        "--database=" + g_net.cluster.database, "-e", sql},
                       "", {}, limit);
  return r.exit_status == 0 ? r.out : "";
}

// What decides whether node n takes work.
struct NodeState {
  std::string comment, ready, status, size;
  bool Synced() const { return comment == "Synced" && ready == "ON" && status == "Primary"; }
  std::string Text() const {
    return comment.empty() ? "no answer"
                           : comment + ", ready " + ready + ", " + status + " of " + size;
  }
};

NodeState StateOf(int node) {
  NodeState s;
  std::istringstream in(AdminSql(
      node,
      "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_local_state_comment', 'wsrep_ready', "
      "'wsrep_cluster_status', 'wsrep_cluster_size');",
      5s));
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string name = line.substr(0, tab), value = line.substr(tab + 1);
    if (name == "wsrep_local_state_comment") s.comment = value;
    if (name == "wsrep_ready") s.ready = value;
    if (name == "wsrep_cluster_status") s.status = value;
    if (name == "wsrep_cluster_size") s.size = value;
  }
  return s;
}

// Every node runs, synced, in a primary component of all of them; a node that
// does not run (after a failed scenario) is restarted.
bool WaitHealthy(std::chrono::milliseconds limit) {
  for (int n = 1; n <= kNodes; ++n) {
    if (g_net.cluster.Pid(n) == 0) g_net.cluster.Restart(n);
  }
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    bool all = true;
    for (int n = 1; n <= kNodes && all; ++n) {
      const NodeState s = StateOf(n);
      all = s.Synced() && s.size == std::to_string(kNodes);
    }
    if (all) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Rows per tag that starts with prefix on node n, once the node has applied
// what the cluster committed before.
std::map<std::string, int> RowsOn(int node, const std::string& prefix) {
  std::map<std::string, int> rows;
  std::istringstream in(AdminSql(node,
                                 "SET SESSION wsrep_sync_wait = 1; SELECT tag, COUNT(*) FROM "
                                 "heatrec WHERE tag LIKE '" +
                                     prefix + "%' GROUP BY tag;",
                                 60s));
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.rfind('\t');
    if (tab != std::string::npos) rows[line.substr(0, tab)] = std::stoi(line.substr(tab + 1));
  }
  return rows;
}

struct CallRecord {
  std::string tag;
  Clock::time_point start, end;
  int err = 0;
  long rcode = 0;
};

enum class Outcome { kSuccess, kDefinite, kUnknown, kLost };

// TPFAIL with rcode 0, or no server to send it to: nothing was stored. TPFAIL
// with another rcode: the server says it cannot know. Any other error: the
// caller cannot know either.
Outcome OutcomeOf(const CallRecord& c) {
  if (c.err == 0) return Outcome::kSuccess;
  if (c.err == TPESVCFAIL) return c.rcode == 0 ? Outcome::kDefinite : Outcome::kUnknown;
  if (c.err == TPENOENT) return Outcome::kDefinite;
  return Outcome::kLost;
}

// Callers that keep calling, each tag used once, with a short pause between
// calls so that the machine is not the bottleneck.
class Load {
 public:
  explicit Load(std::string prefix) : prefix_(std::move(prefix)), calls_(kCallers) {
    for (int i = 0; i < kCallers; ++i) threads_.emplace_back(&Load::Loop, this, i);
  }
  ~Load() { Stop(); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<CallRecord> Calls() {
    std::lock_guard lock(mu_);
    std::vector<CallRecord> all;
    for (const auto& list : calls_) all.insert(all.end(), list.begin(), list.end());
    return all;
  }

 private:
  void Loop(int index) {
    const bool fresh = index < kCallers / 2;
    for (long seq = 0; !stop_; ++seq) {
      CallRecord c;
      c.tag = prefix_ + std::to_string(index) + "-" + std::to_string(seq);
      if (fresh) tpterm();
      c.start = Clock::now();
      c.err = CallHeatrec(c.tag, kCallLimitSecs, &c.rcode);
      c.end = Clock::now();
      {
        std::lock_guard lock(mu_);
        calls_[size_t(index)].push_back(c);
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string prefix_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::vector<CallRecord>> calls_;
  std::vector<std::thread> threads_;
};

// Follows the servers' output as it grows: when each call's database work
// began (its "tag = " line, printed and flushed before the statement), when a
// server stepped aside and offered again, and the state of its node at each
// offer.
class Watch {
 public:
  struct Event {
    Clock::time_point at;
    int server;
    std::string line;
  };
  struct Offer {
    Clock::time_point at;
    int server;
    NodeState node;
  };
  struct Start {
    Clock::time_point at;
    int server;
  };

  explicit Watch(std::vector<const Child*> servers) : servers_(std::move(servers)) {
    thread_ = std::thread(&Watch::Loop, this);
  }
  ~Watch() { Stop(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& f : pending_) f.wait();
    pending_.clear();
  }

  std::map<std::string, Start> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Offer> Offers() {
    std::lock_guard lock(mu_);
    return offers_;
  }
  // The first line of server s that starts with `start` at or after `since`.
  std::optional<Clock::time_point> First(int s, const std::string& start, Clock::time_point since) {
    std::lock_guard lock(mu_);
    for (const auto& e : events_) {
      if (e.server == s && e.at >= since && e.line.rfind(start, 0) == 0) return e.at;
    }
    return std::nullopt;
  }
  bool WaitFirst(int s, const std::string& start, Clock::time_point since,
                 std::chrono::milliseconds limit) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      if (First(s, start, since)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  void Loop() {
    std::vector<std::ifstream> files(servers_.size());
    std::vector<std::string> partial(servers_.size());
    while (!stop_) {
      for (size_t i = 0; i < servers_.size(); ++i) {
        if (!files[i].is_open()) files[i].open(servers_[i]->OutPath(), std::ios::binary);
        if (!files[i].is_open()) continue;
        char chunk[65536];
        for (;;) {
          files[i].read(chunk, sizeof chunk);
          const auto got = files[i].gcount();
          if (got <= 0) break;
          partial[i].append(chunk, size_t(got));
        }
        files[i].clear();
        const auto now = Clock::now();
        size_t begin = 0;
        for (size_t nl; (nl = partial[i].find('\n', begin)) != std::string::npos; begin = nl + 1) {
          Line(static_cast<int>(i) + 1, partial[i].substr(begin, nl - begin), now);
        }
        partial[i].erase(0, begin);
      }
      std::this_thread::sleep_for(kPoll);
    }
  }

  void Line(int s, const std::string& line, Clock::time_point now) {
    if (line.rfind("tag = ", 0) == 0) {
      const auto end = line.rfind(", fmt = ");
      std::lock_guard lock(mu_);
      starts_.emplace(line.substr(6, end == std::string::npos ? std::string::npos : end - 6),
                      Start{now, s});
      return;
    }
    const bool aside = line.rfind("Database takes no work", 0) == 0;
    const bool again = line.rfind("Database takes work again", 0) == 0;
    if (!aside && !again) return;
    {
      std::lock_guard lock(mu_);
      events_.push_back({now, s, line});
    }
    if (again) {
      // A node that was frozen answers as if synced until it learns that the
      // others evicted it: the offer was early when the node is seen out of
      // the primary component, or catching up, shortly after it. A donor is
      // still synced for this.
      pending_.push_back(std::async(std::launch::async, [this, s, now] {
        auto state = [s] {
          NodeState st = StateOf(s);
          if (st.comment == "Donor/Desynced") st.comment = "Synced";
          return st;
        };
        NodeState seen = state();
        for (auto until = now + kOfferWatch; Clock::now() < until && seen.Synced();) {
          std::this_thread::sleep_for(250ms);
          seen = state();
        }
        std::lock_guard lock(mu_);
        offers_.push_back({now, s, seen});
      }));
    }
  }

  std::vector<const Child*> servers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Start> starts_;
  std::vector<Event> events_;
  std::vector<Offer> offers_;
  std::vector<std::future<void>> pending_;
};

// What a scenario does to the hosts, undone at its end whatever happened.
class Faults {
 public:
  explicit Faults(std::vector<std::unique_ptr<Child>>& servers) : servers_(servers) {}
  ~Faults() {
    for (int pid : frozen_) kill(pid, SIGCONT);
    for (int n : cut_) NetScript({"heal", kDir, std::to_string(n)});
  }
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;

  void KillNode(int n) { g_net.cluster.Kill(n); }
  void RestartNode(int n) { g_net.cluster.Restart(n); }
  void Freeze(int n) {
    const int pid = g_net.cluster.Pid(n);
    ASSERT_GT(pid, 0) << "node " << n << " does not run";
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    frozen_.insert(pid);
  }
  void ThawAll() {
    for (int pid : frozen_) kill(pid, SIGCONT);
    frozen_.clear();
  }
  void Cut(int n) {
    const auto r = NetScript({"cut", kDir, std::to_string(n)});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    cut_.insert(n);
  }
  void HealAll() {
    for (int n : cut_) {
      const auto r = NetScript({"heal", kDir, std::to_string(n)});
      EXPECT_EQ(r.exit_status, 0) << r.err;
    }
    cut_.clear();
  }
  Child& Server(int n) { return *servers_.at(size_t(n - 1)); }

 private:
  std::vector<std::unique_ptr<Child>>& servers_;
  std::set<int> frozen_;
  std::set<int> cut_;
};

struct Scenario {
  const char* name;
  bool short_run;  // also without HEATREC_NETCLUSTER_FULL
  int watched;     // the server whose stepping aside and offering again is timed
  // One node is lost while the others work: the calls that fail, or whose outcome
  // is unknown, are at most those in flight at the fault and one per caller.
  bool loses_one_node;
  std::function<void(Faults&)> fault;
  std::chrono::milliseconds hold;
  std::function<void(Faults&)> restore;
};

const Scenario kScenarios[] = {
    {"NodeKilled", false, 2, true, [](Faults& f) { f.KillNode(2); }, 8s,
     [](Faults& f) { f.RestartNode(2); }},
    {"NodeFrozen15s", false, 2, true, [](Faults& f) { f.Freeze(2); }, 15s,
     [](Faults& f) { f.ThawAll(); }},
    {"NodeFrozen25s", false, 2, true, [](Faults& f) { f.Freeze(2); }, 25s,
     [](Faults& f) { f.ThawAll(); }},
    {"HostCutOff", false, 2, true, [](Faults& f) { f.Cut(2); }, 15s,
     [](Faults& f) { f.HealAll(); }},
    {"ServerKilled", true, 0, false, [](Faults& f) { f.Server(2).Signal(SIGKILL); }, 5s,
     [](Faults&) {}},
    // Two of three nodes gone: the last one is out of the primary component
    // until the restarts make one again.
    {"QuorumLost", false, 2, false,
     [](Faults& f) {
       f.KillNode(2);
       f.KillNode(3);
     },
     8s,
     [](Faults& f) {
       f.RestartNode(2);
       f.RestartNode(3);
     }},
    // The only server left keeps HEATREC while its node is frozen, and says so.
    {"OneServerLeft", false, 0, false,
     [](Faults& f) {
       for (int n : {2, 3}) {
         f.Server(n).Signal(SIGTERM);
         f.Server(n).Wait(30s);
       }
       f.Freeze(1);
     },
     15s, [](Faults& f) { f.ThawAll(); }},
};

class NetCluster : public ::testing::TestWithParam<Scenario> {};

TEST_P(NetCluster, RepliesTellTheTruthAndNoCallerWaitsOnAStuckServer) {
  const Scenario& sc = GetParam();
  const char* full = std::getenv("HEATREC_NETCLUSTER_FULL");
  if (!sc.short_run && !(full && std::string(full) == "1")) {
    GTEST_SKIP() << "only with HEATREC_NETCLUSTER_FULL=1";
  }
  ASSERT_TRUE(WaitHealthy(180s)) << "the cluster is not whole";
  ASSERT_FALSE(AdminSql(1, "TRUNCATE TABLE heatrec; SELECT 'done';").empty());
  const std::string prefix = std::string(sc.name) + "-" + std::to_string(getpid()) + "-";

  RunDir run;
  std::vector<std::unique_ptr<Child>> servers;
  std::vector<const Child*> watched;
  for (int n = 1; n <= kNodes; ++n) {
    servers.push_back(std::make_unique<Child>(
        std::vector<std::string>{"/bin/bash", kNet, "exec", kDir, std::to_string(n),
                                 Bin("heatrecsv"), "--", "-c", g_net.Dsn(n)},
        run.Env()));
    watched.push_back(servers.back().get());
  }
  for (auto& s : servers) ASSERT_TRUE(WaitAdvertised(run, *s, 30s)) << s->Out() << s->Err();
  Watch watch(watched);
  // Every server takes calls before the fault.
  for (int i = 0; i < 300; ++i) {
    std::set<int> serving;
    for (const auto& [tag, start] : watch.Starts()) serving.insert(start.server);
    if (serving.size() == size_t(kNodes)) break;
    tpterm();
    ASSERT_EQ(CallHeatrec("warm-" + prefix + std::to_string(i)), 0);
    std::this_thread::sleep_for(10ms);
  }
  tpterm();

  Load load(prefix);
  std::this_thread::sleep_for(4s);
  Faults faults(servers);
  const auto fault_at = Clock::now();
  sc.fault(faults);
  std::this_thread::sleep_for(sc.hold);
  const auto restore_at = Clock::now();
  sc.restore(faults);
  const auto restored = Clock::now();
  // Every server that stepped aside offers again.
  for (int s = 1; s <= kNodes; ++s) {
    if (!watch.First(s, "Database takes no work", fault_at)) continue;
    EXPECT_TRUE(watch.WaitFirst(s, "Database takes work again", restore_at, 60s))
        << "server " << s << " does not offer again; its last lines:\n"
        << Tail(servers[size_t(s - 1)]->Out());
  }
  std::this_thread::sleep_for(5s);
  load.Stop();
  tpterm();
  for (auto& s : servers) s->Signal(SIGTERM);
  for (auto& s : servers) s->Wait(30s);
  watch.Stop();
  ASSERT_TRUE(WaitHealthy(180s)) << "the cluster is not whole again";

  std::vector<std::string> outs;
  for (auto& s : servers) outs.push_back(s->Out());
  const auto starts = watch.Starts();
  // What the server that took the call printed after its tag line.
  auto said = [&](const std::string& tag) {
    const auto it = starts.find(tag);
    if (it == starts.end()) return std::string(" (no server began it)");
    const std::string& out = outs[size_t(it->second.server - 1)];
    const auto at = out.find("tag = " + tag + ",");
    const auto begin = at == std::string::npos ? at : out.find('\n', at);
    if (begin == std::string::npos) return std::string();
    const auto end = out.find("\nIncoming request:", begin);
    return " (server " + std::to_string(it->second.server) + ": " +
           out.substr(begin + 1,
                      std::min<size_t>(end == std::string::npos ? out.size() : end, begin + 400) -
                          begin - 1) +
           ")";
  };

  // What the callers were told, against what every node holds.
  const std::vector<CallRecord> calls = load.Calls();
  std::vector<std::map<std::string, int>> rows;
  for (int n = 1; n <= kNodes; ++n) rows.push_back(RowsOn(n, prefix));
  std::set<std::string> called;
  int counts[4] = {};
  std::map<int, int> lost_by_error;  // what the callers whose outcome is lost got
  Clock::duration longest{};
  std::vector<std::string> wrong;
  int in_flight = 0;  // at the fault
  for (const auto& c : calls) {
    in_flight += c.start <= fault_at && c.end > fault_at;
    called.insert(c.tag);
    const Outcome o = OutcomeOf(c);
    ++counts[int(o)];
    if (o == Outcome::kLost) ++lost_by_error[c.err];
    longest = std::max(longest, c.end - c.start);
    for (int n = 1; n <= kNodes; ++n) {
      const auto it = rows[size_t(n - 1)].find(c.tag);
      const int stored = it == rows[size_t(n - 1)].end() ? 0 : it->second;
      if (o == Outcome::kSuccess && stored != 1) {
        wrong.push_back(c.tag + " answered success, " + std::to_string(stored) + " rows on node " +
                        std::to_string(n));
      } else if (o == Outcome::kDefinite && stored != 0) {
        wrong.push_back(c.tag + " answered failure (" + tpstrerror(c.err) + ", rcode 0), " +
                        std::to_string(stored) + " rows on node " + std::to_string(n) +
                        (n == 1 ? said(c.tag) : ""));
      } else if (stored > 1) {
        wrong.push_back(c.tag + " stored " + std::to_string(stored) + " times on node " +
                        std::to_string(n));
      }
    }
  }
  for (int n = 1; n <= kNodes; ++n) {
    for (const auto& [tag, count] : rows[size_t(n - 1)]) {
      if (!called.count(tag))
        wrong.push_back(tag + " is on node " + std::to_string(n) + " uncalled");
    }
    if (rows[size_t(n - 1)] != rows[0])
      wrong.push_back("node " + std::to_string(n) + " differs from node 1");
  }

  // A call waited for a server past the bound while another server began work.
  // A call that no server began may have waited for any of them: it counts
  // when two servers began work meanwhile, so one of them was another.
  std::vector<Watch::Start> all_starts;
  for (const auto& [tag, start] : starts) all_starts.push_back(start);
  int stalls = 0;
  std::string first_stall;
  for (const auto& c : calls) {
    const auto it = starts.find(c.tag);
    const auto began = it == starts.end() ? c.end : it->second.at;
    const int server = it == starts.end() ? 0 : it->second.server;
    if (began - c.start <= kStallBound + kSeenLate) continue;
    std::set<int> serving;
    for (const auto& other : all_starts) {
      if (other.server != server && other.at > c.start + kStallBound &&
          other.at + kSeenLate < began) {
        serving.insert(other.server);
      }
    }
    if (serving.size() < (server == 0 ? 2u : 1u)) continue;
    if (stalls++ == 0) {
      first_stall = c.tag + " waited " + std::to_string(MsOf(began - c.start)) + " ms for " +
                    (server == 0 ? std::string("a server (") + tpstrerror(c.err) + ")"
                                 : "server " + std::to_string(server)) +
                    " while server " + std::to_string(*serving.begin()) + " began a call";
    }
  }

  int early = 0;
  std::string first_early;
  for (const auto& offer : watch.Offers()) {
    if (offer.node.Synced()) continue;
    if (early++ == 0) {
      first_early = "server " + std::to_string(offer.server) +
                    " offered again, and its node was then seen " + offer.node.Text();
    }
  }

  auto after = [&](const char* start, Clock::time_point since) {
    if (sc.watched == 0) return std::string("-");
    const auto at = watch.First(sc.watched, start, since);
    return at ? std::to_string(MsOf(*at - since)) + " ms" : std::string("-");
  };
  std::string lost = std::to_string(counts[3]);
  for (const auto& [err, n] : lost_by_error)
    lost += (err == lost_by_error.begin()->first ? " (" : ", ") + std::string(tpstrerror(err)) +
            " " + std::to_string(n);
  if (!lost_by_error.empty()) lost += ")";
  char line[640];
  std::snprintf(line, sizeof line,
                "%s: calls %zu (%d in flight at the fault), successes %d, definite failures %d, "
                "unknown outcomes %d, lost %s; "
                "rows on nodes %zu %zu %zu; longest call %lld ms; stalls %d; early offers %d; "
                "steps aside after %s, offers again %s after the repair (%lld ms)",
                sc.name, calls.size(), in_flight, counts[0], counts[1], counts[2], lost.c_str(),
                rows[0].size(), rows[1].size(), rows[2].size(), MsOf(longest), stalls, early,
                after("Database takes no work", fault_at).c_str(),
                after("Database takes work again", restore_at).c_str(),
                MsOf(restored - restore_at));
  std::printf("%s\n", line);
  if (const char* report = std::getenv("HEATREC_NETCLUSTER_REPORT")) {
    std::ofstream(report, std::ios::app) << line << "\n";
  }

  EXPECT_TRUE(wrong.empty()) << wrong.size() << " replies or rows wrong, among them:\n"
                             << [&] {
                                  std::string text;
                                  for (size_t i = 0; i < wrong.size() && i < 10; ++i)
                                    text += wrong[i] + "\n";
                                  return text;
                                }();
  EXPECT_EQ(stalls, 0) << first_stall;
  EXPECT_EQ(early, 0) << first_early;
  // No caller is sent to the server that cannot work while another will be free in a moment.
  if (sc.loses_one_node) {
    EXPECT_LE(counts[1] + counts[2], in_flight + kCallers);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, NetCluster, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faults
