// What a database server says of itself as a node of a replicating cluster
// (wsrep), and whether that lets it take work.
#pragma once

#include <string>
#include <string_view>

namespace db {

struct NodeState {
  // A cluster node: replication on, with a provider. Every other server takes
  // work whenever it answers.
  bool cluster = false;
  bool ready = false;          // wsrep_ready
  std::string cluster_status;  // wsrep_cluster_status: "Primary", "non-Primary", ...
  int local_state = 0;         // wsrep_local_state: 4 is Synced
  // wsrep_incoming_addresses: the client addresses of the members of the
  // node's component, comma-separated, as the members announce them.
  std::string incoming_addresses;

  // A server that is no cluster node; or a node that is ready, in the primary
  // component and synced, and so has applied what the cluster committed.
  bool TakesWork() const;
  // In the primary component: its sessions may still commit.
  bool InPrimary() const { return !cluster || cluster_status == "Primary"; }
  // Why it takes no work, for operators; empty when it does.
  std::string WhyNot() const;
  // Whether `address` (host:port) is among the incoming addresses.
  bool Lists(std::string_view address) const;
};

// The statement that asks a server for its state: one value, empty for a
// server that is no cluster node; ParseNodeState reads it.
extern const char kNodeStateQuery[];
NodeState ParseNodeState(std::string_view value);

}  // namespace db
