#include "connection_pool.hpp"

namespace db {

// Null means the statement is not yet prepared on this connection. The pointer refers into the
// vector and is invalid once entries are added or removed.
const PreparedStatement* PooledConnection::Find(uint64_t serial) const {
  for (const auto& [s, stmt] : statements) {
    if (s == serial) return &stmt;
  }
  return nullptr;
}

Pool::~Pool() { Close(); }

std::unique_ptr<PooledConnection> Pool::AcquireIdle() {
  MutexLock lock(mu_);
  while (!closed_ && !idle_.empty()) {
    std::unique_ptr<PooledConnection> pc = std::move(idle_.back());
    idle_.pop_back();
    // A poll speaks for the moment it returned: for the first connection taken
    // after it, not for those taken after a call that may have lasted long.
    const bool polled = pc->watched;
    for (auto& other : idle_) other->watched = false;
    pc->watched = false;
    lock.Unlock();
    // Nothing has been written yet: a connection the server closed while it
    // waited is given up here and costs the caller nothing.
    if (!pc->conn->CheckIdle(polled)) return pc;
    pc.reset();
    lock.Lock();
  }
  return nullptr;
}

std::pair<std::unique_ptr<PooledConnection>, Error> Pool::Acquire(bool always_new) {
  if (closed()) return {nullptr, Error("sql: database is closed")};
  if (!always_new) {
    if (auto pc = AcquireIdle()) return {std::move(pc), Error()};
  }

  auto [settings, parse_err] = ParseConnectionString(dsn_);
  if (parse_err) return {nullptr, parse_err};
  auto [conn, err] = Connection::Open(settings);
  if (err) return {nullptr, err};
  auto pc = std::make_unique<PooledConnection>();
  pc->conn = std::move(conn);
  return {std::move(pc), Error()};
}

void Pool::CloseForgotten(PooledConnection& pc) {
  // A loop, not erase_if: the lock analysis does not follow mu_ into a lambda.
  auto& statements = pc.statements;
  for (auto it = statements.begin(); it != statements.end();) {
    if (open_statements_.contains(it->first)) {
      ++it;
      continue;
    }
    // A failed send closes the connection; the remaining calls then return at once and their
    // entries are still removed.
    pc.conn->CloseStatement(it->second.id);
    it = statements.erase(it);
  }
}

void Pool::Release(std::unique_ptr<PooledConnection> pc) {
  if (!pc || pc->conn->closed()) return;
  MutexLock lock(mu_);
  // With two connections already idle, a third is closed here.
  if (closed_ || idle_.size() >= kMaxIdle) {
    pc->conn->Close();
    return;
  }
  CloseForgotten(*pc);
  // The sweep writes to the server and may have closed the connection, which must not join the
  // idle list.
  if (pc->conn->closed()) return;
  idle_.push_back(std::move(pc));
}

size_t Pool::WatchIdle(int* fds, size_t max) {
  MutexLock lock(mu_);
  size_t n = 0;
  for (auto& pc : idle_) {
    pc->watched = n < max;
    if (pc->watched) fds[n++] = pc->conn->fd();
  }
  return n;
}

void Pool::IdleReported(int fd) {
  MutexLock lock(mu_);
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    PooledConnection& pc = **it;
    if (pc.conn->fd() != fd) continue;
    pc.watched = false;
    if (pc.conn->CheckIdle()) idle_.erase(it);
    return;
  }
}

uint64_t Pool::NewStatementSerial() {
  MutexLock lock(mu_);
  open_statements_.insert(next_serial_);
  return next_serial_++;
}

void Pool::CloseStatement(uint64_t serial) {
  MutexLock lock(mu_);
  // An unknown or already closed serial ends here without any traffic.
  if (open_statements_.erase(serial) == 0) return;
  for (auto& pc : idle_) CloseForgotten(*pc);
  std::erase_if(idle_, [](const auto& pc) { return pc->conn->closed(); });
}

Error Pool::Close() {
  std::vector<std::unique_ptr<PooledConnection>> idle;
  {
    MutexLock lock(mu_);
    closed_ = true;
    // Taken out under the lock and closed after it, so slow sockets do not block other callers. A
    // second call finds an empty list.
    idle.swap(idle_);
  }
  for (auto& pc : idle) pc->conn->Close();
  return Error();
}

size_t Pool::statement_records() {
  MutexLock lock(mu_);
  return open_statements_.size();
}

bool Pool::closed() {
  MutexLock lock(mu_);
  return closed_;
}

}  // namespace db
