// The decisions of settling a lost answer on a cluster, apart from the I/O.
//
// On a replicating cluster a row is committed once the primary component has
// it. A node outside that component commits nothing of its own sessions until
// it has left the primary state, which fails every commit in flight there, and
// rejoined. So a lost answer can be settled on another node: a row found on a
// synced node of the primary component is stored for good, and its absence
// there is final once the session that ran the execute can commit nothing any
// more.
#pragma once

#include <string_view>

#include "db/error.hpp"
#include "db/node_state.hpp"

namespace db {

// The node that ran the lost execute, as settling finds it.
enum class OwnNode {
  kUnreachable,  // no answer, or none that tells its state
  kTakesWork,    // settled there, as on a server of its own
  kInPrimary,    // in the primary component, not synced: its sessions may still commit
  kOut,          // outside the primary component, or refusing all work
};

// `answered`: the connection to the own node still stands after the state
// query, which gave `query_err` or the state `state`.
OwnNode ClassifyOwnNode(bool answered, const Error& query_err, const NodeState& state);

// Whether a probe that found nothing on `there` (a node that takes work,
// reached at `there_address`) settles the execute as not stored. Yes when the
// own node is out, or the lost session was ended on it; when the own node is
// unreachable, only when `there` lists its own address among the members and
// not `own_address`, so that the own node is known to be out of the component.
bool AbsenceIsFinal(OwnNode own, bool own_session_ended, const NodeState& there,
                    std::string_view own_address, std::string_view there_address);

}  // namespace db
