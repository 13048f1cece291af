#include "server_refusals.hpp"

namespace db {

bool RefusesAllWork(const Error& err) {
  switch (err.server_errno()) {
    case 1047:  // ER_UNKNOWN_COM_ERROR: a cluster node not ready for application use
    case 1053:  // ER_SERVER_SHUTDOWN
    case 1290:  // ER_OPTION_PREVENTS_STATEMENT: --read-only and the like
    case 1836:  // ER_READ_ONLY_MODE
      return true;
    default: return false;
  }
}

bool LeavesOutcomeOpen(const Error& err) {
  switch (err.server_errno()) {
    // ER_ERROR_DURING_COMMIT. A cluster node that leaves the primary component
    // while it replicates the commit, or a streaming-replication fragment of it
    // ("Error while appending streaming replication fragment", "Not connected
    // to Primary Component"), answers this after the write set may already
    // have reached the nodes that stay primary, which then commit it. A local
    // engine's failure at commit is no clearer about what reached the disk.
    case 1180:
    // ER_CONNECTION_KILLED, ER_QUERY_INTERRUPTED, ER_STATEMENT_TIMEOUT and
    // ER_SERVER_SHUTDOWN (the kill a shutting-down server deals its sessions):
    // a kill is noticed at the statement's next check, which may come after its
    // commit, and the error then replaces the statement's own answer.
    case 1927:
    case 1317:
    case 1969:
    case 1053: return true;
    // Definite, among others that are met on a cluster:
    //   1047 ER_UNKNOWN_COM_ERROR: a node outside the primary component refuses
    //        the statement before running it.
    //   1213 ER_LOCK_DEADLOCK: a deadlock victim, or a write set that failed
    //        certification or was aborted by a replicated one: rolled back on
    //        every node, as certification decides the same everywhere.
    //   1205 ER_LOCK_WAIT_TIMEOUT: the statement was rolled back, and with it
    //        the single-statement transaction of an execute.
    //   Constraint and data errors (1062, 1048, 1452, 1406 ...): the statement
    //        was refused while it ran, before any commit.
    default: return false;
  }
}

}  // namespace db
