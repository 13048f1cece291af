#include "cluster_settle.hpp"

namespace db {

OwnNode ClassifyOwnNode(bool answered, const Error& query_err, const NodeState& state) {
  if (!answered) return OwnNode::kUnreachable;
  // 1047: a node that is not ready, outside the primary component or not yet
  // rejoined; any other refusal says nothing of where the node stands.
  if (query_err) return query_err.server_errno() == 1047 ? OwnNode::kOut : OwnNode::kUnreachable;
  if (state.TakesWork()) return OwnNode::kTakesWork;
  return state.InPrimary() ? OwnNode::kInPrimary : OwnNode::kOut;
}

bool AbsenceIsFinal(OwnNode own, bool own_session_ended, const NodeState& there,
                    std::string_view own_address, std::string_view there_address) {
  if (!there.TakesWork()) return false;
  switch (own) {
    case OwnNode::kOut: return true;
    case OwnNode::kInPrimary: return own_session_ended;
    // Addresses are compared as text: only when `there` announces itself as it
    // was dialled can the own node's absence from the list be trusted.
    case OwnNode::kUnreachable:
      return there.cluster && there.Lists(there_address) && !there.Lists(own_address);
    case OwnNode::kTakesWork: return false;  // settled on the own node instead
  }
  return false;
}

}  // namespace db
