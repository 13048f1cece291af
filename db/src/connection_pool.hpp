// The connections of one database handle: idle ones waiting for a caller, each
// with the statements prepared on it. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection.hpp"
#include "db/error.hpp"

namespace db {

// A connection with the statements of the access layer prepared on it.
struct PooledConnection {
  std::unique_ptr<Connection> conn;
  std::vector<std::pair<uint64_t, PreparedStatement>> statements;  // by statement serial
  uint64_t seen_closes = 0;  // statement closes already applied to this connection

  const PreparedStatement* Find(uint64_t serial) const;
};

class Pool {
 public:
  explicit Pool(std::string dsn) : dsn_(std::move(dsn)) {}
  ~Pool();

  // An idle connection that passes the idle check (failing ones are given up
  // and the next is tried), or else a newly opened one; always a new one when
  // `always_new`. Errors of opening are returned as they stand.
  std::pair<std::unique_ptr<PooledConnection>, Error> Acquire(bool always_new);
  // Back to the idle list; a given-up connection, or one beyond the idle limit
  // or of a closed pool, is closed instead.
  void Release(std::unique_ptr<PooledConnection> pc);

  uint64_t NewStatementSerial();
  // Closes the statement on idle connections now, on busy ones when released.
  void CloseStatement(uint64_t serial);

  Error Close();
  bool closed();

 private:
  void ApplyCloses(PooledConnection& pc);  // caller holds mu_

  static constexpr size_t kMaxIdle = 2;

  const std::string dsn_;
  std::mutex mu_;
  bool closed_ = false;
  uint64_t next_serial_ = 1;
  std::vector<std::unique_ptr<PooledConnection>> idle_;
  std::vector<uint64_t> closed_statements_;
};

}  // namespace db
