// Settling an execute whose answer was lost: make sure the session that ran it
// can no longer change anything, then look at what it left behind.
#include <chrono>
#include <string>
#include <thread>

#include "connection.hpp"
#include "connection_pool.hpp"
#include "db/database.hpp"
#include "log.hpp"
#include "server_refusals.hpp"

namespace db {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Between attempts to reach a server that is down or restarting.
constexpr auto kRetryPause = 100ms;
// Between looks at the process list while an ended session winds down.
constexpr auto kPollPause = 20ms;

// Server error numbers that KILL answers when the session is already gone: an
// unknown id, or one that now belongs to another user.
bool SessionGone(const Error& kill_err) {
  return kill_err.server_errno() == 1094 || kill_err.server_errno() == 1095;
}

// Whether the server restarted after the lost session was opened, which ended
// that session with everything else. Uptime comes in whole seconds, so only a
// clear difference counts; in doubt, also when the server does not tell its
// uptime this way, the session is treated as alive.
std::pair<bool, Error> RestartedSince(Connection& c, Clock::time_point opened) {
  auto [text, err] = c.QueryValue(
      "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
      "WHERE VARIABLE_NAME = 'UPTIME'");
  if (err && c.closed()) return {false, err};
  if (err) return {false, Error()};
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return {false, Error()};
  }
  const auto uptime = std::chrono::seconds(std::stoll(text));
  return {uptime + 1500ms < Clock::now() - opened, Error()};
}

// Ends session `id` if it is one of ours and still listed, and waits until the
// server no longer lists it.
Error EndSession(Connection& c, uint32_t id, Clock::time_point deadline) {
  const std::string number = std::to_string(id);
  // Only a session of this user is ours to end; another of the same number
  // belongs to a server that restarted in between.
  const std::string query =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + number +
      " AND USER = SUBSTRING_INDEX(USER(), '@', 1)";
  auto listed = [&]() -> std::pair<bool, Error> {
    auto [count, err] = c.QueryValue(query);
    return {!err && count != "0", err};
  };

  auto [running, err] = listed();
  if (err || !running) return err;
  if (Error kill_err = c.Query("KILL CONNECTION " + number).second) {
    return SessionGone(kill_err) ? Error() : kill_err;
  }
  // A killed session first finishes or rolls back what it was doing.
  for (;;) {
    auto [still, poll_err] = listed();
    if (poll_err || !still) return poll_err;
    if (Clock::now() + kPollPause >= deadline) {
      return Error("session " + number + " was ended but has not left yet");
    }
    std::this_thread::sleep_for(kPollPause);
  }
}

std::pair<uint64_t, Error> SettleOn(Connection& c, const Error& lost, std::string_view probe,
                                    std::span<const Value> args, Clock::time_point deadline) {
  // Ids are unique on a running server: ours being that number means the old
  // session is long gone.
  if (lost.session_id() != c.session_id()) {
    auto [restarted, err] = RestartedSince(c, lost.session_opened());
    if (err) return {0, err};
    if (!restarted) {
      if (Error end_err = EndSession(c, lost.session_id(), deadline)) return {0, end_err};
    }
  }
  auto [stmt, prep_err] = c.Prepare(probe);
  if (prep_err) return {0, prep_err};
  if (stmt.params != args.size()) {
    return {0, Error("sql: expected " + std::to_string(stmt.params) + " arguments, got " +
                     std::to_string(args.size()))};
  }
  auto [result, exec_err] = c.Execute(stmt, args);
  if (exec_err) return {0, exec_err.WithKind(Error::Kind::kOther)};
  return {result.rows, Error()};
}

}  // namespace

std::pair<uint64_t, Error> Database::Settle(const Error& lost, std::string_view probe,
                                            std::span<const Value> args) {
  if (!lost.is_answer_lost()) return {0, Error("sql: only a lost answer can be settled")};
  auto [rows, err] = SettleWithin(lost, probe, args);
  const std::string session = "lost answer of session " + std::to_string(lost.session_id());
  if (err) {
    DB_LOG(session + " not settled: " + err.message());
  } else {
    DB_LOG(session + " settled: " + std::to_string(rows) + " rows found");
  }
  return {rows, err};
}

std::pair<uint64_t, Error> Database::SettleWithin(const Error& lost, std::string_view probe,
                                                  std::span<const Value> args) {
  if (pool_->closed()) return {0, Error("sql: database is closed")};
  auto [settings, parse_err] = ParseConnectionString(dsn_);
  if (parse_err) return {0, parse_err};
  if (settings.settle_timeout.count() <= 0) return {0, Error("settleTimeout is zero")};

  const Clock::time_point deadline = Clock::now() + settings.settle_timeout;
  Error last;
  for (;;) {
    auto [conn, open_err] = Connection::Open(settings, deadline);
    last = open_err;
    if (conn) {
      auto [rows, err] = SettleOn(*conn, lost, probe, args, deadline);
      const bool broken = conn->closed();
      conn->Close();
      if (!err) return {rows, Error()};
      // A server that answers and refuses will refuse again, unless it takes
      // no work at all for now, as a cluster node does until it has caught up.
      if (!broken && !RefusesAllWork(err)) return {0, err};
      last = err;
    }
    if (Clock::now() + kRetryPause >= deadline) break;
    std::this_thread::sleep_for(kRetryPause);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(settings.settle_timeout);
  return {0, Error("no answer within settleTimeout (" + std::to_string(ms.count()) +
                   " ms): " + last.message())};
}

}  // namespace db
