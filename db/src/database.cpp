/*
 * Runs prepared statements over a pool of connections and hides broken connections by trying again
 * on another one. A statement is known by a serial number; each pooled connection keeps its own
 * list of serials and server-side handles, and prepares the text itself when it first meets a
 * serial it lacks. An execute has two halves, sending and reading the answer, held together by a
 * pending object that owns the connection in between. Only failures up to the send are retried;
 * once the command is out, an error goes to the caller, because the server may have run it.
 */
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

// Attempts 0 and 1 take whatever connection the pool gives; attempt 2 insists on a new one, so a
// pool full of stale connections does not defeat the call. Errors other than a bad connection are
// returned at once.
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
  // The exchange lets one caller through, so the destructor after an explicit Close, or two
  // threads closing together, release the serial once.
  if (closed_.exchange(true)) return Error();
  pool_->CloseStatement(serial_);
  return Error();
}

std::pair<Result, Error> Stmt::Exec(std::span<const Value> args) {
  auto [pending, err] = Send(args, false);
  if (err) return {{}, err};
  return pending.Finish();
}

// With ready_only set, success may mean that nothing was sent yet; Finish then does the sending.
// The statement must outlive the pending execute, which reaches the pool and the query text
// through it.
std::pair<PendingExec, Error> Stmt::Send(std::span<const Value> args, bool ready_only) {
  if (closed_) return {PendingExec(), Error("sql: statement is closed")};
  if (args.size() != params_) {
    return {PendingExec(), Error("sql: expected " + std::to_string(params_) + " arguments, got " +
                                 std::to_string(args.size()))};
  }
  PendingExec pending(this, args);
  if (Error err = pending.SendFrom(ready_only)) return {PendingExec(), err};
  return {std::move(pending), Error()};
}

PendingExec::PendingExec() = default;

PendingExec::PendingExec(Stmt* stmt, std::span<const Value> args) : stmt_(stmt), args_(args) {}

PendingExec::~PendingExec() { Abandon(); }

// The source loses its statement, connection and sent mark, so its destructor does nothing and
// Finish on it reports an error.
PendingExec::PendingExec(PendingExec&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      args_(other.args_),
      pc_(std::move(other.pc_)),
      attempt_(other.attempt_),
      sent_(std::exchange(other.sent_, false)) {}

PendingExec& PendingExec::operator=(PendingExec&& other) noexcept {
  if (this != &other) {
    // Must come first: releasing the old connection still needs the old statement's pool and sent
    // mark.
    Abandon();
    stmt_ = std::exchange(other.stmt_, nullptr);
    args_ = other.args_;
    pc_ = std::move(other.pc_);
    attempt_ = other.attempt_;
    sent_ = std::exchange(other.sent_, false);
  }
  return *this;
}

void PendingExec::Abandon() {
  if (!pc_) return;
  // An answer nobody reads must not meet the connection's next command; an
  // unsent execute leaves a connection that is as good as it was.
  if (sent_) pc_->conn->Close();
  stmt_->pool_->Release(std::move(pc_));
}

Error PendingExec::SendFrom(bool ready_only) {
  Pool& pool = *stmt_->pool_;
  // The count lives in the object and carries over from Send to Finish. If a ready-only send meets
  // one broken connection and then finds no idle one, it returns with attempt_ at 1, and Finish
  // has one attempt left.
  for (; attempt_ < kExecuteAttempts; ++attempt_) {
    if (!pc_) {
      if (ready_only) {
        pc_ = pool.AcquireIdle();
        if (!pc_) return Error();
      } else {
        auto [pc, err] = pool.Acquire(false);
        if (err) return err;
        pc_ = std::move(pc);
      }
    }
    const PreparedStatement* prepared = pc_->Find(stmt_->serial_);
    if (!prepared) {
      // Preparing would mean waiting for the server, so the connection is kept unsent in pc_, and
      // Finish prepares on it.
      if (ready_only) return Error();
      auto [stmt, prep_err] = pc_->conn->Prepare(stmt_->query_);
      if (prep_err.is_bad_connection()) {
        pc_.reset();
        continue;
      }
      if (prep_err) {
        Return(pool, std::move(pc_), prep_err);
        return prep_err;
      }
      pc_->statements.emplace_back(stmt_->serial_, stmt);
      prepared = &pc_->statements.back().second;
    }
    Error err = pc_->conn->SendExecute(*prepared, args_);
    if (err.is_bad_connection()) {
      pc_.reset();
      continue;
    }
    if (err) {
      Return(pool, std::move(pc_), err);
      return err;
    }
    sent_ = true;
    return Error();
  }
  return Error(kBadConnection);
}

std::pair<Result, Error> PendingExec::Finish() {
  if (!stmt_) return {{}, Error("sql: the execute is finished")};
  if (!sent_) {
    // Every failing path of SendFrom leaves pc_ empty, so clearing stmt_ here strands no
    // connection.
    if (Error err = SendFrom(false)) {
      stmt_ = nullptr;
      return {{}, err};
    }
  }
  // No retry from here on: a lost answer does not tell whether the execute took effect, and a
  // second one could apply it twice.
  auto [result, err] = pc_->conn->ReadExecuteAnswer();
  sent_ = false;
  Return(*stmt_->pool_, std::move(pc_), err);
  // Cleared only after Return, which needs the pool; from now on a second Finish gets an error.
  stmt_ = nullptr;
  if (err) return {{}, err};
  return {Result{result.affected_rows, result.last_insert_id}, Error()};
}

}  // namespace db
