// The connections of one database handle: idle ones waiting for a caller, each
// with the statements prepared on it. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "connection.hpp"
#include "db/error.hpp"
#include "posix/thread_safety.hpp"

namespace db {

using posix::Mutex;
using posix::MutexLock;

// A connection with the statements of the access layer prepared on it.
struct PooledConnection {
  std::unique_ptr<Connection> conn;
  std::vector<std::pair<uint64_t, PreparedStatement>> statements;  // by statement serial
  bool watched = false;  // idle, and watched by the caller's next poll (Pool::WatchIdle)

  const PreparedStatement* Find(uint64_t serial) const;
};

class Pool {
 public:
  explicit Pool(std::string dsn) : dsn_(std::move(dsn)) {}
  ~Pool();

  // An idle connection that passes the idle check (failing ones are given up
  // and the next is tried), or else a newly opened one; always a new one when
  // `always_new`. Errors of opening are returned as they stand.
  std::pair<std::unique_ptr<PooledConnection>, Error> Acquire(bool always_new) EXCLUDES(mu_);
  // An idle connection that passes the idle check, as Acquire takes one; null
  // when none is left (or the pool is closed) and a new one would have to be
  // opened.
  std::unique_ptr<PooledConnection> AcquireIdle() EXCLUDES(mu_);
  // Back to the idle list; a given-up connection, or one beyond the idle limit
  // or of a closed pool, is closed instead.
  void Release(std::unique_ptr<PooledConnection> pc) EXCLUDES(mu_);

  // See Database::WatchIdle and Database::IdleReported.
  size_t WatchIdle(int* fds, size_t max) EXCLUDES(mu_);
  void IdleReported(int fd) EXCLUDES(mu_);

  // A serial for a statement of the access layer, open until CloseStatement.
  uint64_t NewStatementSerial() EXCLUDES(mu_);
  // Closes the statement on idle connections now, on busy ones when released.
  void CloseStatement(uint64_t serial) EXCLUDES(mu_);

  Error Close() EXCLUDES(mu_);
  bool closed() EXCLUDES(mu_);

  // Entries the pool keeps about statements: one per open statement, none for
  // those closed (for tests).
  size_t statement_records() EXCLUDES(mu_);

 private:
  // Closes on `pc` the statements that are no longer open.
  void CloseForgotten(PooledConnection& pc) REQUIRES(mu_);

  static constexpr size_t kMaxIdle = 2;

  const std::string dsn_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t next_serial_ GUARDED_BY(mu_) = 1;
  std::vector<std::unique_ptr<PooledConnection>> idle_ GUARDED_BY(mu_);
  // Only the open statements are remembered: a connection coming back from a
  // caller closes whatever it holds that is not among them, so closed ones need
  // no record and the bookkeeping stays as small as the set of live statements.
  std::unordered_set<uint64_t> open_statements_ GUARDED_BY(mu_);
};

class Database;
// The pool behind a handle (the library's own tests look into it).
Pool& PoolOf(const Database& db);

}  // namespace db
