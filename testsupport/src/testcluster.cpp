/*
 * Gives tests a handle on a database cluster that is already running, described by an env file in
 * the directory that HEATREC_TESTCLUSTER_DIR names. GetTestCluster loads the description once; SQL
 * and restarts then go through a shell script, while Kill signals the server process itself, using
 * the pid from the node's pid file. Nodes are numbered from 1. Problems are recorded as gtest
 * failures.
 */
#include "testsupport/testcluster.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "testsupport/process.hpp"

namespace testsupport {
namespace {

const std::string kScript = std::string(HEATREC_SOURCE_DIR) + "/scripts/testcluster.sh";

TestCluster Load() {
  TestCluster c;
  const char* dir = std::getenv("HEATREC_TESTCLUSTER_DIR");
  if (!dir) return c;
  std::map<std::string, std::string> vars = ReadEnvFile(std::string(dir) + "/env");
  const int nodes = std::atoi(vars["NODES"].c_str());
  // A missing or non-numeric NODES parses as 0, so the cluster goes back without ports.
  if (nodes <= 0) return c;
  c.dir = dir;
  c.database = vars["DATABASE"];
  c.user = vars["USER"];
  c.password = vars["PASSWORD"];
  for (int n = 1; n <= nodes; ++n)
    c.ports.push_back(std::atoi(vars["PORT" + std::to_string(n)].c_str()));
  return c;
}

ProcessResult RunScript(const std::vector<std::string>& args, const std::string& input,
                        std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {"/bin/bash", kScript};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, input, {}, limit);
}

bool Gone(int pid) {
  // Not our child: gone once its /proc entry is gone or it is a zombie.
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the last ')'. Searching from the end matters because the process name
  // in parentheses may itself contain one.
  const auto paren = text.rfind(')');
  return text.empty() || (paren != std::string::npos && text.compare(paren, 4, ") Z ") == 0);
}

}  // namespace

std::string TestCluster::Dsn(int node, const std::string& params) const {
  // Node 2 uses ports[1]. A node outside the range makes at() throw, and so does node 0, whose
  // index wraps to a huge value.
  std::string dsn = user + ":" + password +
                    "@tcp(127.0.0.1:" + std::to_string(ports.at(static_cast<size_t>(node - 1))) +
                    ")/" + database;
  if (!params.empty()) dsn += "?" + params;
  return dsn;
}

std::string TestCluster::Sql(int node, const std::string& sql) const {
  ProcessResult r = RunScript(
      {"sql", dir, std::to_string(node), "--batch", "--skip-column-names", database}, sql, 60s);
  EXPECT_EQ(r.exit_status, 0) << "SQL on node " << node << " failed: " << r.err;
  return r.out;
}

int TestCluster::Pid(int node) const {
  const int pid =
      std::atoi(ReadFile(dir + "/node" + std::to_string(node) + "/mariadb.pid").c_str());
  // A killed server can leave its pid file behind, so the number counts only while that process
  // lives; 0 means not running.
  return pid > 0 && !Gone(pid) ? pid : 0;
}

void TestCluster::Kill(int node) const {
  const int pid = Pid(node);
  // Stops before kill() gets pid 0, which would signal the test's own process group.
  ASSERT_GT(pid, 0) << "node " << node << " does not run";
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline;) {
    if (Gone(pid)) return;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "node " << node << " outlived SIGKILL";
}

void TestCluster::Restart(int node) const {
  // The script bounds each of its waits; this bounds the whole of it.
  ProcessResult r = RunScript({"restart", dir, std::to_string(node)}, "", 180s);
  EXPECT_EQ(r.exit_status, 0) << "node " << node << " did not rejoin: " << r.err;
}

const TestCluster& GetTestCluster() {
  static const TestCluster cluster = Load();
  if (cluster.nodes() == 0) ADD_FAILURE() << "the test cluster is not running (run through ctest)";
  return cluster;
}

}  // namespace testsupport
