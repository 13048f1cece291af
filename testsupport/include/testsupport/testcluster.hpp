// The private three-node MariaDB Galera cluster that the CTest fixture
// "testcluster" starts for tests labelled "cluster" (HEATREC_TESTCLUSTER_DIR
// names its directory; scripts/testcluster.sh runs it). Nodes are numbered 1 to 3.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct TestCluster {
  std::string dir;
  std::string database;
  std::string user;  // native password, all privileges
  std::string password;
  std::vector<int> ports;  // SQL port of node n at [n - 1]

  int nodes() const { return static_cast<int>(ports.size()); }
  // "user:password@tcp(127.0.0.1:port of node)/database" and "?params" when given.
  std::string Dsn(int node, const std::string& params = "") const;
  // Runs SQL as the administrator on the node, in the database; the client's
  // tab-separated output without column names. Fails the current test when the
  // client fails.
  std::string Sql(int node, const std::string& sql) const;
  // The node's server process, or 0 when it does not run.
  int Pid(int node) const;
  // SIGKILL to the node's server, and waits (bounded) until it is gone.
  void Kill(int node) const;
  // Starts the node again and waits (bounded) until it has caught up with the
  // others and is synced. Fails the current test when it does not.
  void Restart(int node) const;
};

// The cluster of this test run; fails the test (and returns an empty record)
// when the fixture did not start one.
const TestCluster& GetTestCluster();

}  // namespace testsupport
