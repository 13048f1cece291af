// Settling an execute whose answer was lost: make sure the session that ran it
// can no longer change anything, then look at what it left behind.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "cluster_settle.hpp"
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
// On a cluster, at least this much of a round for the own node, however
// little of the bound remains; at most half of what remains.
constexpr auto kOwnNodeShare = 500ms;
// On a cluster, what asking one listed node may take.
constexpr auto kOtherNodeLimit = 2s;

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

// Runs the probe on `c`; on a cluster node after the node has applied every
// write set the cluster committed before, so that a row replicated from
// elsewhere is seen.
std::pair<uint64_t, Error> Probe(Connection& c, std::string_view probe, std::span<const Value> args,
                                 bool cluster) {
  if (cluster) {
    if (Error err = c.Query("SET SESSION wsrep_sync_wait = 1").second) return {0, err};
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

// Makes sure that the lost session, if it ran on `c`'s server, can no longer
// change anything.
Error EndLostSession(Connection& c, const Error& lost, Clock::time_point deadline) {
  // Ids are unique on a running server: ours being that number means the old
  // session is long gone.
  if (lost.session_id() == c.session_id()) return Error();
  auto [restarted, err] = RestartedSince(c, lost.session_opened());
  if (err || restarted) return err;
  return EndSession(c, lost.session_id(), deadline);
}

std::pair<uint64_t, Error> SettleOn(Connection& c, const Error& lost, std::string_view probe,
                                    std::span<const Value> args, Clock::time_point deadline,
                                    bool cluster) {
  if (Error err = EndLostSession(c, lost, deadline)) return {0, err};
  return Probe(c, probe, args, cluster);
}

// One round over the cluster: the own node when it takes work, else a listed
// node that does. Rows found, or the error that leaves it open; `final` tells
// whether that answer settles the execute.
struct Round {
  uint64_t rows = 0;
  Error err;
  bool final = false;
};

Round SettleOnCluster(const ConnectionSettings& settings, const Error& lost, std::string_view probe,
                      std::span<const Value> args, Clock::time_point deadline) {
  // A frozen own node must leave time to ask the others.
  const auto now = Clock::now();
  const auto own_deadline =
      std::min(deadline, now + std::max<Clock::duration>(kOwnNodeShare, (deadline - now) / 2));
  Round round;
  OwnNode own = OwnNode::kUnreachable;
  bool ended = false;
  auto [conn, open_err] = Connection::Open(settings, own_deadline);
  round.err = open_err;
  if (conn) {
    auto [value, query_err] = conn->QueryValue(kNodeStateQuery);
    const bool unknown_variable = query_err.server_errno() == 1193;
    const NodeState state = unknown_variable ? NodeState() : ParseNodeState(value);
    own = ClassifyOwnNode(!conn->closed(), unknown_variable ? Error() : query_err, state);
    round.err = query_err;
    if (own == OwnNode::kTakesWork) {
      auto [rows, err] = SettleOn(*conn, lost, probe, args, own_deadline, state.cluster);
      round.rows = rows;
      round.err = err;
      round.final = !err;
    } else if (own == OwnNode::kInPrimary) {
      round.err = EndLostSession(*conn, lost, own_deadline);
      ended = !round.err;
    } else if (own == OwnNode::kOut) {
      round.err = Error("the own node is out of the primary component: " +
                        (query_err ? query_err.message() : state.WhyNot()));
    }
    conn->Close();
    if (round.final || own == OwnNode::kTakesWork) return round;
  }
  for (const std::string& address : settings.cluster_nodes) {
    ConnectionSettings there = settings;
    there.network = "tcp";
    there.address = address;
    // A frozen node must not take the time of the next.
    auto [other, err] = Connection::Open(there, std::min(deadline, Clock::now() + kOtherNodeLimit));
    if (!other) continue;
    auto [value, query_err] = other->QueryValue(kNodeStateQuery);
    const NodeState state = ParseNodeState(value);
    if (query_err || !state.TakesWork()) {
      other->Close();
      continue;
    }
    auto [rows, probe_err] = Probe(*other, probe, args, true);
    other->Close();
    if (probe_err) {
      round.err = probe_err;
      continue;
    }
    // A row in the primary component is stored for good.
    if (rows > 0 || AbsenceIsFinal(own, ended, state, settings.address, address)) {
      return Round{rows, Error(), true};
    }
    round.err = Error("not found on " + address + ", and the own node may still commit it");
  }
  return round;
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
    if (!settings.cluster_nodes.empty()) {
      Round round = SettleOnCluster(settings, lost, probe, args, deadline);
      if (round.final) return {round.rows, Error()};
      last = round.err;
      if (Clock::now() + kRetryPause >= deadline) break;
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    auto [conn, open_err] = Connection::Open(settings, deadline);
    last = open_err;
    if (conn) {
      auto [rows, err] = SettleOn(*conn, lost, probe, args, deadline, false);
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
