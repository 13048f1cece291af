#include "connection_pool.hpp"

#include <algorithm>

namespace db {

const PreparedStatement* PooledConnection::Find(uint64_t serial) const {
  for (const auto& [s, stmt] : statements) {
    if (s == serial) return &stmt;
  }
  return nullptr;
}

Pool::~Pool() { Close(); }

std::pair<std::unique_ptr<PooledConnection>, Error> Pool::Acquire(bool always_new) {
  std::unique_lock lock(mu_);
  if (closed_) return {nullptr, Error("sql: database is closed")};
  while (!always_new && !idle_.empty()) {
    std::unique_ptr<PooledConnection> pc = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    // Nothing has been written yet: a connection the server closed while it
    // waited is given up here and costs the caller nothing.
    if (!pc->conn->CheckIdle()) return {std::move(pc), Error()};
    pc.reset();
    lock.lock();
  }
  lock.unlock();

  auto [settings, parse_err] = ParseConnectionString(dsn_);
  if (parse_err) return {nullptr, parse_err};
  auto [conn, err] = Connection::Open(settings);
  if (err) return {nullptr, err};
  auto pc = std::make_unique<PooledConnection>();
  pc->conn = std::move(conn);
  lock.lock();
  pc->seen_closes = closed_statements_.size();
  return {std::move(pc), Error()};
}

void Pool::ApplyCloses(PooledConnection& pc) {
  for (size_t i = pc.seen_closes; i < closed_statements_.size(); ++i) {
    auto& list = pc.statements;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const auto& entry) { return entry.first == closed_statements_[i]; });
    if (it == list.end()) continue;
    pc.conn->CloseStatement(it->second.id);
    list.erase(it);
  }
  pc.seen_closes = closed_statements_.size();
}

void Pool::Release(std::unique_ptr<PooledConnection> pc) {
  if (!pc || pc->conn->closed()) return;
  std::lock_guard lock(mu_);
  if (closed_ || idle_.size() >= kMaxIdle) {
    pc->conn->Close();
    return;
  }
  ApplyCloses(*pc);
  if (pc->conn->closed()) return;
  idle_.push_back(std::move(pc));
}

uint64_t Pool::NewStatementSerial() {
  std::lock_guard lock(mu_);
  return next_serial_++;
}

void Pool::CloseStatement(uint64_t serial) {
  std::lock_guard lock(mu_);
  closed_statements_.push_back(serial);
  for (auto& pc : idle_) ApplyCloses(*pc);
  std::erase_if(idle_, [](const auto& pc) { return pc->conn->closed(); });
}

Error Pool::Close() {
  std::vector<std::unique_ptr<PooledConnection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  for (auto& pc : idle) pc->conn->Close();
  return Error();
}

bool Pool::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace db
