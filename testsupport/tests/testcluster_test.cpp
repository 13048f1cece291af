// scripts/testcluster.sh brings the private cluster back after it lost its
// quorum: with one node left, restarting another makes that one the primary
// component; with none left, only the most advanced node may start a new one.
// Every row committed before stays.
#include "testsupport/testcluster.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "testsupport/process.hpp"

namespace testsupport {
namespace {

std::string Status(int node, const std::string& name) {
  const std::string out = GetTestCluster().Sql(node, "SHOW GLOBAL STATUS LIKE '" + name + "';");
  const auto tab = out.find('\t');
  return tab == std::string::npos ? "" : out.substr(tab + 1, out.find('\n') - tab - 1);
}

bool WaitStatus(int node, const std::string& name, const std::string& value) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline;) {
    if (Status(node, name) == value) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

std::string Tags(int node) {
  return GetTestCluster().Sql(
      node,
      "SET SESSION wsrep_sync_wait = 1; SELECT tag FROM heatrec WHERE tag LIKE 'quorum-%' "
      "ORDER BY tag;");
}

TEST(TestCluster, RestartBringsTheClusterBackAfterTheQuorumIsLost) {
  const auto& cluster = GetTestCluster();
  ASSERT_EQ(cluster.nodes(), 3);
  cluster.Sql(1, "DELETE FROM heatrec WHERE tag LIKE 'quorum-%';");
  const std::string insert =
      "INSERT INTO heatrec (tag, reading_time, stored_time, temperature) VALUES ";
  cluster.Sql(1, insert + "('quorum-1', NOW(), NOW(), 1);");

  // One node left: out of the primary component until a restart makes one.
  cluster.Kill(2);
  cluster.Kill(3);
  ASSERT_TRUE(WaitStatus(1, "wsrep_cluster_status", "non-Primary"));
  cluster.Restart(2);
  EXPECT_EQ(Status(1, "wsrep_cluster_status"), "Primary");
  cluster.Restart(3);
  cluster.Sql(2, insert + "('quorum-2', NOW(), NOW(), 2);");

  // No node left: node 3 missed a row that nodes 1 and 2 have.
  cluster.Kill(3);
  cluster.Sql(1, insert + "('quorum-3', NOW(), NOW(), 3);");
  cluster.Kill(2);
  cluster.Kill(1);
  const ProcessResult behind =
      testsupport::Run({"/bin/bash", std::string(HEATREC_SOURCE_DIR) + "/scripts/testcluster.sh",
                        "restart", cluster.dir, "3"},
                       "", {}, 180s);
  EXPECT_NE(behind.exit_status, 0);
  EXPECT_NE(behind.err.find("is further ahead"), std::string::npos) << behind.err;
  EXPECT_EQ(cluster.Pid(3), 0) << "the node that is behind started";
  for (int n : {1, 2, 3}) cluster.Restart(n);
  for (int n : {1, 2, 3}) {
    EXPECT_EQ(Tags(n), "quorum-1\nquorum-2\nquorum-3\n") << "node " << n;
    EXPECT_EQ(Status(n, "wsrep_cluster_size"), "3") << "node " << n;
  }
}

}  // namespace
}  // namespace testsupport
