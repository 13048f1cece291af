#include "db/database.hpp"

#include "connection_pool.hpp"
#include "server_refusals.hpp"

namespace db {
namespace {

// Attempts of an operation that keeps finding broken connections.
constexpr int kPrepareOnAnyConnection = 2;  // then once more on a new connection
constexpr int kExecuteAttempts = 2;

const char kBadConnection[] = "driver: bad connection";

// Back to the pool, unless the server refused the operation in a way that says
// it takes no work now: then the connection is closed, so that the next
// operation dials again rather than meet the same refusal.
void Return(Pool& pool, std::unique_ptr<PooledConnection> pc, const Error& err) {
  if (RefusesAllWork(err)) pc->conn->Close();
  pool.Release(std::move(pc));
}

}  // namespace

std::pair<std::unique_ptr<Database>, Error> Database::Open(std::string_view driver,
                                                           std::string_view dsn) {
  if (driver != "mysql") {
    return {nullptr, Error("sql: unknown driver \"" + std::string(driver) + "\"")};
  }
  return {std::unique_ptr<Database>(
              new Database(std::make_shared<Pool>(std::string(dsn)), std::string(dsn))),
          Error()};
}

Pool& PoolOf(const Database& db) { return *db.pool_; }

Database::~Database() { Close(); }

Error Database::Close() { return pool_->Close(); }

size_t Database::WatchIdle(int* fds, size_t max) { return pool_->WatchIdle(fds, max); }

void Database::IdleReported(int fd) { pool_->IdleReported(fd); }

std::pair<std::unique_ptr<Stmt>, Error> Database::Prepare(std::string_view query) {
  for (int attempt = 0; attempt <= kPrepareOnAnyConnection; ++attempt) {
    auto [pc, err] = pool_->Acquire(attempt == kPrepareOnAnyConnection);
    if (err) return {nullptr, err};
    auto [stmt, prep_err] = pc->conn->Prepare(query);
    if (prep_err.is_bad_connection()) continue;  // the connection is already given up
    if (prep_err) {
      Return(*pool_, std::move(pc), prep_err);
      return {nullptr, prep_err};
    }
    // Taken only now, so a failed prepare leaves no open statement behind.
    const uint64_t serial = pool_->NewStatementSerial();
    pc->statements.emplace_back(serial, stmt);
    pool_->Release(std::move(pc));
    return {std::unique_ptr<Stmt>(new Stmt(pool_, serial, std::string(query), stmt.params)),
            Error()};
  }
  return {nullptr, Error(kBadConnection)};
}

Stmt::Stmt(std::shared_ptr<Pool> pool, uint64_t serial, std::string query, size_t params)
    : pool_(std::move(pool)), serial_(serial), query_(std::move(query)), params_(params) {}

Stmt::~Stmt() { Close(); }

Error Stmt::Close() {
  if (closed_.exchange(true)) return Error();
  pool_->CloseStatement(serial_);
  return Error();
}

std::pair<Result, Error> Stmt::Exec(std::span<const Value> args) {
  if (closed_) return {{}, Error("sql: statement is closed")};
  if (args.size() != params_) {
    return {{},
            Error("sql: expected " + std::to_string(params_) + " arguments, got " +
                  std::to_string(args.size()))};
  }
  for (int attempt = 0; attempt < kExecuteAttempts; ++attempt) {
    auto [pc, err] = pool_->Acquire(false);
    if (err) return {{}, err};
    const PreparedStatement* prepared = pc->Find(serial_);
    if (!prepared) {
      auto [stmt, prep_err] = pc->conn->Prepare(query_);
      if (prep_err.is_bad_connection()) continue;
      if (prep_err) {
        Return(*pool_, std::move(pc), prep_err);
        return {{}, prep_err};
      }
      pc->statements.emplace_back(serial_, stmt);
      prepared = &pc->statements.back().second;
    }
    auto [result, exec_err] = pc->conn->Execute(*prepared, args);
    if (exec_err.is_bad_connection()) continue;
    Return(*pool_, std::move(pc), exec_err);
    if (exec_err) return {{}, exec_err};
    return {Result{result.affected_rows, result.last_insert_id}, Error()};
  }
  return {{}, Error(kBadConnection)};
}

}  // namespace db
