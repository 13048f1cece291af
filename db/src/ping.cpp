// Asking the server whether it takes work, apart from the pool.
#include "connection.hpp"
#include "connection_pool.hpp"
#include "db/database.hpp"

namespace db {
namespace {
constexpr const char* kCausalRead =
    "SELECT 1 FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'WSREP_READY'";
}

Error Database::Ping(std::chrono::milliseconds limit) {
  if (pool_->closed()) return Error("sql: database is closed");
  auto [settings, parse_err] = ParseConnectionString(dsn_);
  if (parse_err) return parse_err;
  // A connection of the pool could be one the server forgot about long ago;
  // a new one asks the server as it is now, and leaves the pool as it was.
  auto [conn, err] = Connection::Open(settings, std::chrono::steady_clock::now() + limit);
  if (err) return err;
  auto [result, query_err] = conn->Query("DO 1");
  conn->Close();
  return query_err.WithKind(Error::Kind::kOther);
}

std::pair<NodeState, Error> Database::Node(std::chrono::milliseconds limit) {
  if (pool_->closed()) return {NodeState(), Error("sql: database is closed")};
  auto [settings, parse_err] = ParseConnectionString(dsn_);
  if (parse_err) return {NodeState(), parse_err};
  auto [conn, err] = Connection::Open(settings, std::chrono::steady_clock::now() + limit);
  if (err) return {NodeState(), err};
  Error query_err = conn->Query("DO 1").second;
  std::string value;
  if (!query_err) std::tie(value, query_err) = conn->QueryValue(kNodeStateQuery);
  // ER_UNKNOWN_SYSTEM_VARIABLE: a server built without replication of this kind.
  if (query_err.server_errno() == 1193) {
    conn->Close();
    return {NodeState(), Error()};
  }
  NodeState state = ParseNodeState(value);
  if (!query_err && state.TakesWork() && state.cluster) {
    // A node thawed after a freeze still says it is synced in the primary
    // component until it learns that it was evicted. A read that waits for the
    // cluster's order goes through the component, and cannot end before then.
    query_err = conn->Query("SET SESSION wsrep_sync_wait = 1").second;
    if (!query_err) query_err = conn->Query(kCausalRead).second;
  }
  conn->Close();
  if (query_err) return {NodeState(), query_err.WithKind(Error::Kind::kOther)};
  return {state, Error()};
}

}  // namespace db
