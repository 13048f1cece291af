// The SQL access layer: a database handle with a thread-safe pool of MySQL
// connections, and prepared statements that run on any of them.
//
// Opening a handle connects nowhere; the first connection is opened by the first
// Prepare. A connection is checked before it carries a command after waiting in
// the pool. Operations that found their connection broken before they could
// reach the server are tried again: a prepare twice on any connection and once
// more on a new one, an execute twice in all; when every attempt found a broken
// connection the operation fails with "driver: bad connection". An execute whose
// answer is lost after it was sent fails with an error of kind kAnswerLost and
// is never run again, since the server may have carried it out; Settle tells
// what became of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "db/error.hpp"
#include "db/node_state.hpp"
#include "db/value.hpp"

namespace db {

class Pool;
class Stmt;
struct PooledConnection;

struct Result {
  uint64_t rows_affected = 0;
  uint64_t last_insert_id = 0;
};

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A handle for `driver` ("mysql" is the one known) and the connection string
  // `dsn`, which is parsed only when a connection is opened. Fails only for an
  // unknown driver name.
  static std::pair<std::unique_ptr<Database>, Error> Open(std::string_view driver,
                                                          std::string_view dsn);

  // The name of the handle's type, for operators.
  static const char* TypeName() { return "db::Database"; }

  std::pair<std::unique_ptr<Stmt>, Error> Prepare(std::string_view query);

  // Settles an execute that failed with `lost` (kind kAnswerLost), on a
  // connection of its own: ends the session that ran it if that may still be
  // running (a user may end its own sessions) and waits until it has left the
  // server, so that its outcome can no longer change; then runs `probe`, a
  // statement prepared on that connection, with `args`, and returns the number
  // of rows it gives. A connection that breaks meanwhile is replaced. The whole
  // of it ends within the connection string's settleTimeout; past that, or when
  // the server refuses a step, the error says why and the outcome stays unknown.
  // Either way one log line tells what it came to.
  //
  // With clusterNodes in the connection string, the server is a node of a
  // cluster: the probe waits until the node has applied what the cluster
  // committed before (wsrep_sync_wait), and when the own node is not synced in
  // the primary component, the probe runs on a listed node that is, once the
  // lost session can commit nothing any more (see cluster_settle.hpp).
  std::pair<uint64_t, Error> Settle(const Error& lost, std::string_view probe,
                                    std::span<const Value> args);

  // Whether the server takes work now, found out on a connection of its own
  // that is opened, used and closed within `limit`: null when it ran "DO 1",
  // else why not. A cluster node outside the primary component answers a plain
  // SELECT but refuses that, as it refuses any statement of the callers.
  Error Ping(std::chrono::milliseconds limit);

  // What the server says of itself, found out as Ping does and within
  // `limit`: the error of "DO 1" or of the connection, else its state as a
  // node of a cluster (a server that is no cluster node has the default
  // state, which takes work). A node that says it takes work must also answer
  // a read that waits for the cluster's order (wsrep_sync_wait) within the
  // limit.
  std::pair<NodeState, Error> Node(std::chrono::milliseconds limit);

  // For a caller whose own poll can stand in for the look at an idle
  // connection's socket before it carries a command (a server's event loop),
  // sparing a system call per operation. Writes the descriptors of the
  // connections idle now, at most `max`, to `fds` and returns their count. The
  // caller's next poll watches each for input, and the caller hands every one
  // the poll reports on to IdleReported before it runs another operation on
  // this handle. The first operation after that poll then takes an idle
  // connection on the poll's word; any later one looks at the socket itself,
  // as every operation does without WatchIdle. A server that closes the
  // connection after the poll returned and before the command is written
  // makes the command's answer lost, as it does after any such look.
  size_t WatchIdle(int* fds, size_t max);
  // The poll reported on `fd`, or the caller cannot watch it after all: the
  // idle connection with it is looked at now (given up when the server closed
  // it or sent anything) and no longer taken on the poll's word.
  void IdleReported(int fd);

  // Closes the idle connections at once and the busy ones when their operation
  // ends; later operations fail.
  Error Close();

 private:
  friend Pool& PoolOf(const Database& db);
  std::pair<uint64_t, Error> SettleWithin(const Error& lost, std::string_view probe,
                                          std::span<const Value> args);

  Database(std::shared_ptr<Pool> pool, std::string dsn)
      : pool_(std::move(pool)), dsn_(std::move(dsn)) {}
  std::shared_ptr<Pool> pool_;
  const std::string dsn_;
};

// An execute begun by Stmt::Send and not yet answered. It holds the connection
// it went out on until Finish has read the answer; one dropped unfinished gives
// that connection up (its outcome is then nobody's to know). Moves, not copies;
// it must not outlive its statement.
class PendingExec {
 public:
  PendingExec();
  ~PendingExec();
  PendingExec(PendingExec&& other) noexcept;
  PendingExec& operator=(PendingExec&& other) noexcept;

  // Whether the command has gone out; when not, Finish sends it first.
  bool sent() const { return sent_; }

  // The execute's result, as Stmt::Exec gives it. An execute that Send left
  // unsent is sent now, on any connection (dialling or preparing as needed),
  // with the attempts Send has left; then the answer is read. Once only:
  // later calls fail.
  std::pair<Result, Error> Finish();

 private:
  friend class Stmt;
  PendingExec(Stmt* stmt, std::span<const Value> args);
  // Sends from the current attempt on; with `ready_only`, stops unsent when an
  // attempt would have to open a connection or prepare the statement.
  Error SendFrom(bool ready_only);
  void Abandon();

  Stmt* stmt_ = nullptr;
  std::span<const Value> args_;
  std::unique_ptr<PooledConnection> pc_;
  int attempt_ = 0;
  bool sent_ = false;
};

// A prepared statement; usable from several threads at once. It is prepared again
// on each connection it runs on. It may outlive its Database (then it fails).
class Stmt {
 public:
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Fails with "sql: expected %d arguments, got %d" before anything is sent when
  // the count differs from the statement's parameter count.
  std::pair<Result, Error> Exec(std::span<const Value> args);
  std::pair<Result, Error> Exec(std::initializer_list<Value> args) {
    return Exec(std::span<const Value>(args.begin(), args.size()));
  }

  // Exec in two steps: sends the execute, and leaves reading its answer to the
  // PendingExec's Finish, so that the caller can work while the server does.
  // With `ready_only`, the command goes out only on an idle connection that has
  // the statement prepared; when an attempt needs a new connection or a
  // prepare, nothing more is done and Finish does the rest. The same attempts
  // and the same errors as Exec, which is Send and Finish; an error here means
  // there is nothing to finish. `args` must live until Finish has returned.
  std::pair<PendingExec, Error> Send(std::span<const Value> args, bool ready_only);

  // Releases the statement on the server; later executions fail.
  Error Close();

 private:
  friend class Database;
  friend class PendingExec;
  Stmt(std::shared_ptr<Pool> pool, uint64_t serial, std::string query, size_t params);

  std::shared_ptr<Pool> pool_;
  const uint64_t serial_;
  const std::string query_;
  const size_t params_;
  std::atomic<bool> closed_{false};
};

}  // namespace db
