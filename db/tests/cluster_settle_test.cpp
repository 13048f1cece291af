// Where a lost answer is settled on a cluster, and when the answer of another
// node is final: the decisions alone, without a cluster.
#include "cluster_settle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace db {
namespace {

// Fills the state directly, so the decision table does not depend on ParseNodeState. `members` is
// the comma-separated address list that Lists searches.
NodeState Node(bool ready, std::string status, int local_state, std::string members = "") {
  NodeState s;
  s.cluster = true;
  s.ready = ready;
  s.cluster_status = std::move(status);
  s.local_state = local_state;
  s.incoming_addresses = std::move(members);
  return s;
}

TEST(ClusterSettleTest, NodeStateIsReadFromTheOneValueOfItsQuery) {
  const NodeState synced = ParseNodeState(
      "WSREP_CLUSTER_STATUS=Primary|WSREP_INCOMING_ADDRESSES=10.0.0.1:3306,10.0.0.2:3306|"
      "WSREP_LOCAL_STATE=4|WSREP_READY=ON");
  EXPECT_TRUE(synced.cluster);
  EXPECT_TRUE(synced.TakesWork());
  EXPECT_TRUE(synced.Lists("10.0.0.2:3306"));
  EXPECT_FALSE(synced.Lists("10.0.0.2:330"));
  EXPECT_EQ(synced.WhyNot(), "");
  // No cluster node: takes work whenever it answers.
  EXPECT_FALSE(ParseNodeState("").cluster);
  EXPECT_TRUE(ParseNodeState("").TakesWork());
  // The pieces "junk" and "X=" must not disturb the fields around them.
  const NodeState out = ParseNodeState(
      "WSREP_CLUSTER_STATUS=non-Primary|WSREP_LOCAL_STATE=0|WSREP_READY=OFF|junk|X=");
  EXPECT_FALSE(out.TakesWork());
  EXPECT_FALSE(out.InPrimary());
  EXPECT_EQ(out.WhyNot(),
            "node not synced in the primary component: wsrep_cluster_status=non-Primary, "
            "wsrep_local_state=0, wsrep_ready=OFF");
  // The number does not fit a 32-bit int; the state stays 0 instead of taking a wrapped value.
  EXPECT_EQ(ParseNodeState("WSREP_LOCAL_STATE=99999999999").local_state, 0);
}

// Checks two decisions in sequence: ClassifyOwnNode sorts what the own node answered, and
// AbsenceIsFinal weighs that class against the other node. In the table an absence is final only
// when the other node is synced and the own node is out, its lost session has ended, or it is
// silent and missing from a list in which the other node finds itself.
TEST(ClusterSettleTest, TheOwnNodeAndTheFinalityOfAnAbsence) {
  // 1047 refuses all work, so the own node counts as out. 1227 refuses just this question and
  // tells nothing about the node, so it counts as unreachable.
  const Error refused = Error::Server(1047, "08S01", "Error 1047: WSREP has not yet prepared");
  const Error denied = Error::Server(1227, "42000", "Error 1227: Access denied");
  const NodeState plain;
  const NodeState synced = Node(true, "Primary", 4, "h1:1,h2:2");
  // A donor belongs to the primary component but is not synced: as own node it is kInPrimary, as
  // the other node it cannot make an absence final.
  const NodeState donor = Node(true, "Primary", 2, "h1:1,h2:2");
  const NodeState cut = Node(false, "non-Primary", 0, "h1:1");
  struct Case {
    const char* name;
    bool answered;
    Error query_err;
    NodeState own_state;
    OwnNode own;
    bool ended;
    NodeState there;
    bool final;  // with own address "h1:1", there at "h2:2"
  };
  const std::vector<Case> cases = {
      {"own node synced: settled there", true, Error(), synced, OwnNode::kTakesWork, false, synced,
       false},
      {"own server no cluster node", true, Error(), plain, OwnNode::kTakesWork, false, synced,
       false},
      {"own node cut off: its sessions commit nothing", true, Error(), cut, OwnNode::kOut, false,
       synced, true},
      {"own node refuses all work", true, refused, plain, OwnNode::kOut, false, synced, true},
      {"own node in the primary, lost session ended", true, Error(), donor, OwnNode::kInPrimary,
       true, synced, true},
      {"own node in the primary, lost session not ended", true, Error(), donor, OwnNode::kInPrimary,
       false, synced, false},
      {"own node refuses the question otherwise", true, denied, plain, OwnNode::kUnreachable, false,
       synced, false},
      {"own node silent, the other lists it", false, Error(), plain, OwnNode::kUnreachable, false,
       Node(true, "Primary", 4, "h1:1,h2:2,h3:3"), false},
      {"own node silent, the other lists itself only", false, Error(), plain, OwnNode::kUnreachable,
       false, Node(true, "Primary", 4, "h2:2,h3:3"), true},
      // Names that cannot be compared prove nothing.
      {"own node silent, the other announces another name", false, Error(), plain,
       OwnNode::kUnreachable, false, Node(true, "Primary", 4, "10.1.1.2:2"), false},
      {"the other not synced", true, Error(), cut, OwnNode::kOut, false, donor, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The computed class, not the expected one, feeds the next check, so a wrong class can fail
    // both expectations of a row.
    const OwnNode own = ClassifyOwnNode(c.answered, c.query_err, c.own_state);
    EXPECT_EQ(own, c.own);
    EXPECT_EQ(AbsenceIsFinal(own, c.ended, c.there, "h1:1", "h2:2"), c.final);
  }
}

}  // namespace
}  // namespace db
