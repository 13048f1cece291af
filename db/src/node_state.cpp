/*
 * Asks a node for its wsrep status in one string and judges from it whether the node should get
 * work. ParseNodeState splits the "NAME=value|NAME=value" answer into a NodeState, whose methods
 * then work on those fields alone.
 */
#include "db/node_state.hpp"

namespace db {

// One value keeps it one round trip and readable by the simplest reader. A
// table-less SELECT and the information schema stay open on a node outside the
// primary component, which refuses every other statement.
const char kNodeStateQuery[] =
    "SELECT IF(@@GLOBAL.wsrep_on AND @@GLOBAL.wsrep_provider <> 'none', (SELECT "
    "GROUP_CONCAT(VARIABLE_NAME, '=', VARIABLE_VALUE ORDER BY VARIABLE_NAME SEPARATOR '|') "
    "FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN ('WSREP_CLUSTER_STATUS', "
    "'WSREP_LOCAL_STATE', 'WSREP_READY', 'WSREP_INCOMING_ADDRESSES')), '')";

NodeState ParseNodeState(std::string_view value) {
  NodeState s;
  // The query answers with an empty string when wsrep is off or has no provider; cluster is then
  // not set here.
  if (value.empty()) return s;
  s.cluster = true;
  for (;;) {
    const size_t bar = value.find('|');
    const std::string_view item = value.substr(0, bar);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view name = item.substr(0, eq);
      const std::string_view v = item.substr(eq + 1);
      if (name == "WSREP_CLUSTER_STATUS") {
        s.cluster_status = std::string(v);
      } else if (name == "WSREP_LOCAL_STATE") {
        s.local_state = 0;
        for (char c : v) {
          // The size test comes before the multiplication, so the number cannot overflow: 1000 may
          // still grow to 10009, but one more digit resets it to 0. A value with any other
          // character also ends as 0, which TakesWork refuses.
          if (c < '0' || c > '9' || s.local_state > 1000) {
            s.local_state = 0;
            break;
          }
          s.local_state = s.local_state * 10 + (c - '0');
        }
      } else if (name == "WSREP_READY") {
        s.ready = v == "ON";
      } else if (name == "WSREP_INCOMING_ADDRESSES") {
        s.incoming_addresses = std::string(v);
      }
    }
    if (bar == std::string_view::npos) break;
    value.remove_prefix(bar + 1);
  }
  return s;
}

// Outside a cluster the other fields do not matter; inside one, all three conditions must hold.
bool NodeState::TakesWork() const {
  return !cluster || (ready && cluster_status == "Primary" && local_state == 4);
}

std::string NodeState::WhyNot() const {
  if (TakesWork()) return std::string();
  return "node not synced in the primary component: wsrep_cluster_status=" + cluster_status +
         ", wsrep_local_state=" + std::to_string(local_state) +
         ", wsrep_ready=" + (ready ? "ON" : "OFF");
}

// Compares whole entries, so "a:1" does not match a listed "a:12". Spaces are not trimmed, and an
// empty list counts as one empty entry.
bool NodeState::Lists(std::string_view address) const {
  std::string_view rest = incoming_addresses;
  for (;;) {
    const size_t comma = rest.find(',');
    if (rest.substr(0, comma) == address) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace db
