// Servers sharing HEATREC, each storing into another node of the private
// three-node cluster: a node that stops taking work, and a node killed under
// load that later restarts and rejoins. Every success must be a row on every
// node, nothing is stored twice, and a server whose node is out steps aside
// while the others serve.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "kvt/calls.h"
#include "testsupport/testcluster.hpp"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Child;
using testsupport::GetTestCluster;

// Long enough for a node that is back at once, short enough that a server
// whose node is gone answers soon.
const std::string kParams = "settleTimeout=3s&readTimeout=10s";
const char kWithdrawn[] = "HEATREC withdrawn while another server offers it";
const char kOfferedAgain[] = "Database takes work again: HEATREC offered again";
const char kNotReady[] = "Error 1047: WSREP has not yet prepared node for application use";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Calls of HEATREC that each server has taken, from what it printed.
size_t Served(Child& server) { return Count(server.Out(), "Incoming request:\n"); }

// One call on a new connection, so that successive calls spread over the servers.
int FreshCall(const std::string& tag) {
  tpterm();
  return CallHeatrec(tag);
}

// Heatrecsv servers in one run directory, server n storing into node n.
class Servers {
 public:
  explicit Servers(int count) {
    const auto& cluster = GetTestCluster();
    for (int n = 1; n <= count; ++n) on_.push_back(StartServing(run_, cluster.Dsn(n, kParams)));
  }
  ~Servers() {
    tpterm();
    for (auto& s : on_) s->Signal(SIGTERM);
    for (auto& s : on_) s->Wait(30s);
  }
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  Child& operator[](int node) { return *on_.at(static_cast<size_t>(node - 1)); }
  int size() const { return static_cast<int>(on_.size()); }
  // Calls until every server has taken a call; false when that does not happen.
  bool EachServes() {
    const std::string prefix = "warm-" + std::to_string(getpid()) + "-";
    for (int i = 0; i < 200; ++i) {
      bool all = true;
      for (auto& s : on_) all = all && Served(*s) > 0;
      if (all) return true;
      if (FreshCall(prefix + std::to_string(i)) != 0) return false;
    }
    return false;
  }
  // The tags of every server's "Outcome unknown" lines.
  std::set<std::string> Unknown() {
    std::set<std::string> tags;
    const std::string start = "Outcome unknown, reconcile: tag = ";
    for (auto& s : on_) {
      const std::string out = s->Out();
      for (size_t at = 0; (at = out.find(start, at)) != std::string::npos; at += start.size()) {
        const size_t begin = at + start.size();
        tags.insert(out.substr(begin, out.find(',', begin) - begin));
      }
    }
    return tags;
  }

 private:
  RunDir run_;
  std::vector<std::unique_ptr<Child>> on_;
};

void ResetTable() { GetTestCluster().Sql(1, "TRUNCATE TABLE heatrec;"); }

// Reads on node n once it has applied what the cluster committed before.
std::string SyncedSql(int node, const std::string& sql) {
  return GetTestCluster().Sql(node, "SET SESSION wsrep_sync_wait = 1;\n" + sql);
}

// Rows per tag that starts with prefix, on node n.
std::map<std::string, int> RowsOn(int node, const std::string& prefix) {
  std::map<std::string, int> rows;
  std::istringstream in(SyncedSql(
      node, "SELECT tag, COUNT(*) FROM heatrec WHERE tag LIKE '" + prefix + "%' GROUP BY tag;"));
  for (std::string line; std::getline(in, line);) {
    auto tab = line.rfind('\t');
    if (tab != std::string::npos) rows[line.substr(0, tab)] = std::stoi(line.substr(tab + 1));
  }
  return rows;
}

// Every row of the tags that start with prefix on node n, as text in one order.
std::string TableOn(int node, const std::string& prefix) {
  return SyncedSql(
      node, "SELECT tag, reading_time, stored_time, temperature FROM heatrec WHERE tag LIKE '" +
                prefix + "%' ORDER BY tag, reading_time;");
}

// Checks the answers against every node: a success is one row on each, a
// failure none (unless its server reported the outcome unknown), no tag of the
// prefix is stored twice or without a call, and the nodes hold the same rows.
// Returns the rows on each node.
std::vector<int> CheckEveryNode(const std::vector<Callers::Answer>& answers,
                                const std::set<std::string>& unknown, const std::string& prefix) {
  const auto& cluster = GetTestCluster();
  std::vector<int> totals;
  std::set<std::string> called;
  for (const auto& a : answers) called.insert(a.tag);
  for (int n = 1; n <= cluster.nodes(); ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    const auto rows = RowsOn(n, prefix);
    int total = 0;
    for (const auto& [tag, count] : rows) {
      total += count;
      EXPECT_EQ(count, 1) << tag << " is stored " << count << " times";
      EXPECT_TRUE(called.count(tag)) << tag << " is stored but was never called";
    }
    for (const auto& a : answers) {
      auto it = rows.find(a.tag);
      const int stored = it == rows.end() ? 0 : it->second;
      if (a.result == 0) {
        EXPECT_EQ(stored, 1) << a.tag << " was answered with success";
      } else if (!unknown.count(a.tag)) {
        EXPECT_EQ(stored, 0) << a.tag << " was answered with failure " << a.result;
      }
    }
    totals.push_back(total);
  }
  const std::string first = TableOn(1, prefix);
  for (int n = 2; n <= cluster.nodes(); ++n) {
    EXPECT_TRUE(TableOn(n, prefix) == first) << "node " << n << " holds other rows than node 1";
  }
  return totals;
}

// Sets wsrep_reject_queries on nodes, and back to NONE on all of them at the end.
class RejectQueries {
 public:
  ~RejectQueries() {
    for (int n : nodes_) Set(n, "NONE");
  }
  void All(int node) {
    nodes_.insert(node);
    Set(node, "ALL");
  }
  void None() {
    for (int n : nodes_) Set(n, "NONE");
    nodes_.clear();
  }

 private:
  static void Set(int node, const char* value) {
    GetTestCluster().Sql(node, std::string("SET GLOBAL wsrep_reject_queries = ") + value + ";");
  }
  std::set<int> nodes_;
};

// Session ids of the server's user on node n.
std::set<std::string> SessionsOn(int node) {
  std::istringstream in(
      GetTestCluster().Sql(node, "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" +
                                     GetTestCluster().user + "';"));
  std::set<std::string> ids;
  for (std::string id; std::getline(in, id);) {
    if (!id.empty()) ids.insert(id);
  }
  return ids;
}

// Calls until one fails; its tperrno, or 0 when none failed.
int CallUntilOneFails(const std::string& prefix, std::vector<Callers::Answer>* answers) {
  for (int i = 0; i < 200; ++i) {
    const std::string tag = prefix + "-" + std::to_string(i);
    const int r = FreshCall(tag);
    answers->push_back({tag, r, Clock::now(), {}});
    if (r != 0) return r;
  }
  return 0;
}

TEST(Cluster, ANodeThatTakesNoWorkFailsItsCallsClearlyAndItsServerStepsAside) {
  const auto& cluster = GetTestCluster();
  ASSERT_EQ(cluster.nodes(), 3);
  ResetTable();
  const std::string prefix = "refuse-" + std::to_string(getpid());
  Servers servers(2);
  ASSERT_TRUE(servers.EachServes()) << servers[1].Out() << servers[2].Out();
  std::vector<Callers::Answer> answers;
  const std::set<std::string> pooled = SessionsOn(1);
  ASSERT_FALSE(pooled.empty());

  RejectQueries reject;
  reject.All(1);
  EXPECT_EQ(CallUntilOneFails(prefix + "-a", &answers), TPESVCFAIL);
  EXPECT_TRUE(servers[1].WaitFor(kWithdrawn, 10s)) << servers[1].Out();
  EXPECT_NE(servers[1].Out().find(kNotReady), std::string::npos) << servers[1].Out();
  // Nothing goes to server 1 any more, and nothing fails.
  const size_t served_by_1 = Served(servers[1]);
  for (int i = 0; i < 30; ++i) {
    const std::string tag = prefix + "-b-" + std::to_string(i);
    answers.push_back({tag, FreshCall(tag), Clock::now(), {}});
    EXPECT_EQ(answers.back().result, 0) << tpstrerror(answers.back().result);
  }
  EXPECT_EQ(Served(servers[1]), served_by_1);

  // The last server that offers HEATREC keeps it, and answers failure.
  reject.All(2);
  EXPECT_EQ(CallUntilOneFails(prefix + "-c", &answers), TPESVCFAIL);
  for (int i = 0; i < 5; ++i) {
    const std::string tag = prefix + "-d-" + std::to_string(i);
    answers.push_back({tag, FreshCall(tag), Clock::now(), {}});
    EXPECT_EQ(answers.back().result, TPESVCFAIL) << tpstrerror(answers.back().result);
  }
  EXPECT_EQ(Served(servers[1]), served_by_1);
  EXPECT_EQ(Count(servers[2].Out(), kWithdrawn), 0u);

  reject.None();
  EXPECT_TRUE(servers[1].WaitFor(kOfferedAgain, 10s)) << servers[1].Out();
  for (int i = 0; i < 100 && Served(servers[1]) < served_by_1 + 3; ++i) {
    const std::string tag = prefix + "-e-" + std::to_string(i);
    answers.push_back({tag, FreshCall(tag), Clock::now(), {}});
    EXPECT_EQ(answers.back().result, 0) << tpstrerror(answers.back().result);
  }
  EXPECT_GE(Served(servers[1]), served_by_1 + 3) << "server 1 does not serve again";

  // The connection that met the refusal was given up, not kept in the pool.
  const std::set<std::string> now = SessionsOn(1);
  for (const auto& id : pooled) EXPECT_FALSE(now.count(id)) << "session " << id << " is kept";
  CheckEveryNode(answers, servers.Unknown(), prefix + "-");
}

TEST(Cluster, ANodeKilledUnderLoadLosesNoAcknowledgedReadingAndRejoins) {
  const auto& cluster = GetTestCluster();
  ASSERT_EQ(cluster.nodes(), 3);
  constexpr int kKilled = 2;
  ResetTable();
  const std::string prefix = "loss-" + std::to_string(getpid());
  Servers servers(3);
  ASSERT_TRUE(servers.EachServes()) << servers[kKilled].Out();

  // Threads on fresh connections spread over the servers; the others keep the
  // server they reached first, as long-lived clients do.
  Callers spread(4, prefix + "s", kCallLimitSecs, /*fresh_connections=*/true);
  Callers kept(4, prefix + "k");
  ASSERT_TRUE(spread.WaitEach(0, 10, {}, 30s));
  ASSERT_TRUE(kept.WaitEach(0, 10, {}, 30s));

  const size_t printed = servers[kKilled].Out().size();
  const auto killed = Clock::now();
  cluster.Kill(kKilled);
  ASSERT_TRUE(servers[kKilled].WaitFor(kWithdrawn, 30s)) << servers[kKilled].Out().substr(printed);
  const auto detected = Clock::now();
  // Two servers with healthy nodes carry the load.
  ASSERT_TRUE(spread.WaitEach(0, 20, detected, 30s));
  ASSERT_TRUE(kept.WaitEach(0, 20, detected, 30s));

  const auto restarting = Clock::now();
  cluster.Restart(kKilled);
  const auto restarted = Clock::now();
  ASSERT_TRUE(servers[kKilled].WaitFor(kOfferedAgain, 30s))
      << servers[kKilled].Out().substr(printed);
  const size_t served = Served(servers[kKilled]);
  for (auto until = Clock::now() + 30s; Served(servers[kKilled]) < served + 10;) {
    ASSERT_LT(Clock::now(), until) << "the server of the rejoined node does not serve again";
    std::this_thread::sleep_for(50ms);
  }
  spread.Stop();
  kept.Stop();

  std::vector<Callers::Answer> answers = spread.Answers();
  for (const auto& a : kept.Answers()) answers.push_back(a);
  int successes = 0, before = 0, in_flight = 0, after = 0;
  std::chrono::milliseconds longest{0};
  for (const auto& a : answers) {
    if (a.result == 0) {
      ++successes;
      longest = std::max(longest, a.took);
      continue;
    }
    // The caller's own limit never runs out: a server answers every call.
    EXPECT_EQ(a.result, TPESVCFAIL) << a.tag << ": " << tpstrerror(a.result);
    EXPECT_GE(a.at, killed) << a.tag << " failed while every node was up";
    if (a.at < detected) {
      ++before;
    } else if (a.at - a.took < detected) {
      ++in_flight;
    } else {
      ++after;
    }
  }
  EXPECT_EQ(after, 0) << "calls failed after the server of the lost node stepped aside";
  const std::set<std::string> unknown = servers.Unknown();
  const std::vector<int> rows = CheckEveryNode(answers, unknown, prefix);
  using Ms = std::chrono::milliseconds;
  std::printf(
      "node loss: calls %zu, successes %d, failures before detection %d, in flight at it %d, "
      "after it %d, outcome unknown %zu; rows on nodes %d %d %d; detected after %lld ms, "
      "rejoined in %lld ms, longest successful call %lld ms\n",
      answers.size(), successes, before, in_flight, after, unknown.size(), rows.at(0), rows.at(1),
      rows.at(2), static_cast<long long>(std::chrono::duration_cast<Ms>(detected - killed).count()),
      static_cast<long long>(std::chrono::duration_cast<Ms>(restarted - restarting).count()),
      static_cast<long long>(longest.count()));
}

// Stops nodes with SIGSTOP, and lets them go on at the latest when it goes.
class Frozen {
 public:
  explicit Frozen(std::vector<int> nodes) {
    for (int n : nodes) {
      const int pid = GetTestCluster().Pid(n);
      if (pid > 0 && kill(pid, SIGSTOP) == 0) pids_.push_back(pid);
    }
  }
  ~Frozen() { Thaw(); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  void Thaw() {
    for (int pid : pids_) kill(pid, SIGCONT);
    pids_.clear();
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<int> pids_;
};

// Waits (bounded) until every node is synced in one primary component of all:
// empty then, else what each node said last.
std::string NotAllSynced(std::chrono::seconds limit) {
  const auto& cluster = GetTestCluster();
  const std::string want = std::to_string(cluster.nodes()) + ",Primary,4\n";
  std::string states;
  for (const auto until = Clock::now() + limit; Clock::now() < until;
       std::this_thread::sleep_for(500ms)) {
    states.clear();
    for (int n = 1; n <= cluster.nodes(); ++n) {
      const std::string state =
          cluster.Sql(n,
                      "SELECT GROUP_CONCAT(VARIABLE_VALUE ORDER BY VARIABLE_NAME) FROM "
                      "information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN "
                      "('WSREP_CLUSTER_SIZE', 'WSREP_CLUSTER_STATUS', 'WSREP_LOCAL_STATE');");
      if (state != want) states += "node " + std::to_string(n) + ": " + state;
    }
    if (states.empty()) return states;
  }
  return states;
}

// The node of a server is cut off from the primary component while it commits
// (here the other two are frozen, so that the commit waits until the node
// finds itself alone): the commit fails with 1180, after the write set may
// have reached the others. The server settles it through the nodes it lists,
// once they are back, and answers what they hold: never a failure with a row.
TEST(Cluster, ACommitCutOffFromThePrimaryComponentIsSettledThroughTheOtherNodes) {
  const auto& cluster = GetTestCluster();
  ASSERT_EQ(cluster.nodes(), 3);
  ResetTable();
  const std::string prefix = "cut-" + std::to_string(getpid());
  RunDir run;
  const std::string listed = "clusterNodes=127.0.0.1:" + std::to_string(cluster.ports[0]) +
                             ",127.0.0.1:" + std::to_string(cluster.ports[2]);
  auto server = StartServing(run, cluster.Dsn(2, "settleTimeout=40s&readTimeout=60s&" + listed));
  ASSERT_EQ(CallHeatrec(prefix + "-warm"), 0) << server->Out();

  int result = -1;
  long rcode = -1;
  {
    Frozen others({1, 3});
    ASSERT_EQ(others.size(), 2u);
    std::thread caller([&] {
      result = CallHeatrec(prefix + "-cut", 90);
      rcode = tpurcode;
    });
    // Node 2 leaves the primary component, and the commit waiting there fails.
    bool out = false;
    for (const auto until = Clock::now() + 30s; !out && Clock::now() < until;) {
      std::this_thread::sleep_for(500ms);
      out = cluster.Sql(2,
                        "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                        "VARIABLE_NAME = 'WSREP_CLUSTER_STATUS';") != "Primary\n";
    }
    std::this_thread::sleep_for(2s);
    others.Thaw();
    caller.join();
    ASSERT_TRUE(out) << "node 2 stays in the primary component";
  }
  // The commit failed with 1180; settled, it either printed the error (not
  // stored) or the line of a stored reading, without the error. Lines come a
  // moment after the reply.
  EXPECT_TRUE(server->WaitFor(result == 0 ? "Answer lost, reading stored: tag = " + prefix + "-cut"
                                          : std::string("Error 1180: "),
                              10s))
      << server->Out() << server->Err();
  const std::string printed = server->Out();
  const std::string states = NotAllSynced(120s);
  ASSERT_EQ(states, "") << "node 2 does not rejoin\n" << printed << server->Err();
  const int stored = RowsOn(1, prefix + "-cut")[prefix + "-cut"];
  EXPECT_EQ(RowsOn(3, prefix + "-cut")[prefix + "-cut"], stored);
  EXPECT_EQ(printed.find("Outcome unknown"), std::string::npos) << printed << server->Err();
  if (stored == 1) {
    EXPECT_EQ(result, 0) << "stored, but answered " << tpstrerror(result) << server->Out();
  } else {
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(result, TPESVCFAIL) << server->Out();
    EXPECT_EQ(rcode, 0) << "a definite failure";
  }
  std::printf("commit cut off: %s, rows on node 1 %d\n", result == 0 ? "stored" : "not stored",
              stored);
  server->Signal(SIGTERM);
  server->Wait(30s);
}

// A node frozen for 15 s: its server steps aside after the first call that
// fails there, and offers HEATREC again only once the thawed node has learnt
// that it was evicted and has caught up, so that the calls it takes then
// succeed: one withdrawal, one offer again, no failure after it.
TEST(Cluster, AFrozenNodesServerOffersAgainOnlyOnceTheNodeIsSynced) {
  const auto& cluster = GetTestCluster();
  ASSERT_EQ(cluster.nodes(), 3);
  ResetTable();
  const std::string prefix = "thaw-" + std::to_string(getpid());
  Servers servers(2);
  ASSERT_TRUE(servers.EachServes()) << servers[1].Out() << servers[2].Out();
  std::vector<Callers::Answer> answers;
  auto call = [&](const std::string& tag) {
    answers.push_back({tag, FreshCall(tag), Clock::now(), {}});
    return answers.back().result;
  };

  const auto frozen_at = Clock::now();
  Frozen frozen({2});
  ASSERT_EQ(frozen.size(), 1u);
  for (int i = 0; i < 100 && Count(servers[2].Out(), kWithdrawn) == 0; ++i) {
    call(prefix + "-a-" + std::to_string(i));
  }
  const auto withdrawn_at = Clock::now();
  ASSERT_EQ(Count(servers[2].Out(), kWithdrawn), 1u) << servers[2].Out();
  std::this_thread::sleep_until(frozen_at + 15s);
  frozen.Thaw();
  const auto thawed_at = Clock::now();
  const size_t printed = servers[2].Out().size();
  for (int i = 0; Count(servers[2].Out(), kOfferedAgain) == 0; ++i) {
    ASSERT_LT(Clock::now(), thawed_at + 90s) << servers[2].Out();
    EXPECT_EQ(call(prefix + "-b-" + std::to_string(i)), 0) << "server 1 serves meanwhile";
    std::this_thread::sleep_for(200ms);
  }
  const auto offered_at = Clock::now();
  const size_t served = Served(servers[2]);
  for (int i = 0; i < 200 && Served(servers[2]) < served + 5; ++i) {
    EXPECT_EQ(call(prefix + "-c-" + std::to_string(i)), 0) << servers[2].Out().substr(printed);
  }
  EXPECT_GE(Served(servers[2]), served + 5) << "server 2 does not serve again";
  const std::string after = servers[2].Out().substr(printed);
  EXPECT_EQ(Count(servers[2].Out(), kWithdrawn), 1u) << "offered again too early:\n" << after;
  EXPECT_EQ(after.find("Error "), std::string::npos) << after;

  const std::string states = NotAllSynced(120s);
  ASSERT_EQ(states, "");
  CheckEveryNode(answers, servers.Unknown(), prefix + "-");
  using Ms = std::chrono::milliseconds;
  std::printf(
      "node frozen 15 s: calls %zu, stepped aside after %lld ms, offered again %lld ms after "
      "the thaw\n",
      answers.size(),
      static_cast<long long>(std::chrono::duration_cast<Ms>(withdrawn_at - frozen_at).count()),
      static_cast<long long>(std::chrono::duration_cast<Ms>(offered_at - thawed_at).count()));
}

}  // namespace
}  // namespace faults
