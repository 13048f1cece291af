// Start-up, serving and shutdown of heatrecsv: the process-wide state, the
// hooks handed to the middleware's server main and the HEATREC entry.
#include <kvt/calls.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "connstring_option.hpp"
#include "database_probe.hpp"
#include "db/connection_settings.hpp"
#include "failover.hpp"
#include "heatrec_service.hpp"
#include "heatrecsv.hpp"
#include "idle_watch.hpp"
#include "journal.hpp"
#include "metrics.hpp"
#include "options/options.hpp"
#include "posix/escape_controls.hpp"
#include "supervisor.hpp"

namespace {

constexpr const char* kInsert = "INSERT INTO heatrec VALUES( ?, ?, ?, ? )";

// Built by Init over M_db and M_stmt, gone with them in Uninit; only this file
// reaches them.
std::optional<Failover> g_failover;
std::optional<HeatrecService> g_service;

// What status reports name as this server's database: where it connects, as
// whom, never with the password.
void TellTarget(const db::ConnectionSettings& s) {
  const std::string target = s.user + "@" + s.network + "(" + s.address + ")/" + s.database;
  (void)tpext_settarget(target.c_str());
}

// The longest a call takes: its read, then the settling of a lost answer.
// Without readTimeout a read has no limit, nor has the call.
std::chrono::steady_clock::duration CallBound(const db::ConnectionSettings& s) {
  if (s.read_timeout.count() <= 0) return {};
  return s.read_timeout + std::max(s.settle_timeout, std::chrono::nanoseconds(0));
}

int CheckOffer() {
  if (g_failover) g_failover->Check();
  metrics::SnapshotMiddleware(/*count_others=*/true);
  return 0;
}

// Before each poll of the loop: the idle connections watched, the watchdog
// told that the loop turns, the metrics given the middleware's view.
int BeforePoll() {
  supervisor::LoopTurned();
  metrics::SnapshotMiddleware(/*count_others=*/false);
  return IdleBeforePoll();
}

}  // namespace

const std::string& M_connstring =
    options::String({kConnstringShort, kConnstringLong}, "", kConnstringHelp);
std::unique_ptr<db::Database> M_db;
std::unique_ptr<db::Stmt> M_stmt;

void HEATREC(atmi::TPSVCINFO& svc) {
  atmi::TypedUBF ub(svc.Data);
  // One reply on every way out: a failure that escapes as an exception still
  // answers the caller, as an outcome unknown, since it may have come after
  // the insert.
  Reply reply{TPFAIL, kOutcomeUnknown};
  supervisor::CallStarted();
  const metrics::Timer call_timer(metrics::Count().call);
  if (const long waited_ms = tpext_callwait_ms(); waited_ms >= 0)
    metrics::Count().wait.Observe(static_cast<double>(waited_ms) / 1000);
  try {
    reply = g_service ? g_service->Serve(ub) : Reply{TPFAIL, 0};
  } catch (...) {
  }
  if (reply.rval == TPSUCCESS) {
    metrics::Count().last_insert_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count(),
                                          std::memory_order_relaxed);
  }
  call_timer.Done();
  supervisor::CallEnded();
  atmi::TpReturn(reply.rval, reply.rcode, ub, 0);
}

int Init() {
  // Only the arguments after "--" are ours; those before belong to the server main.
  options::Parse();
  if (metrics::StartEndpoint() != 0) return -1;

  // The string's control characters shown, as a caller's are: its text cannot
  // end the line and forge another.
  std::printf("Connecting to DB: [%s]\n",
              posix::EscapeControls(db::RedactPassword(M_connstring)).c_str());
  auto [database, open_err] = db::Database::Open("mysql", M_connstring);
  std::printf("db type = %s\n", db::Database::TypeName());
  if (open_err) {
    std::printf("%s%s\n", journal::Prefix(journal::Priority::kErr),
                posix::EscapeControls(open_err.message()).c_str());
    return -1;
  }
  M_db = std::move(database);
  std::printf("Connected to DB ok\n");

  // The first connection is made here, so every connection-string, network,
  // login and schema problem surfaces now rather than at the first call.
  auto [stmt, prepare_err] = M_db->Prepare(kInsert);
  if (prepare_err) {
    std::printf("%s%s\n", journal::Prefix(journal::Priority::kErr),
                posix::EscapeControls(prepare_err.message()).c_str());
    return -1;
  }
  M_stmt = std::move(stmt);
  // It parsed for the prepare, so it parses here.
  const auto [settings, parse_err] = db::ParseConnectionString(M_connstring);
  if (!parse_err) TellTarget(settings);
  WatchIdleConnections(*M_db);
  if (tpext_addb4pollcb(BeforePoll) != 0) {
    std::printf("%s\n", tpstrerror(tperrno));
    return -1;
  }
  if (database_probe::Start(*M_db) != 0) return -1;
  g_failover.emplace(*M_db, HEATREC, CallBound(settings));
  g_service.emplace(*M_db, *M_stmt, *g_failover);

  if (atmi::ATMIError err = atmi::TpAdvertise("HEATREC", "HEATREC", HEATREC)) {
    std::printf("%s%s\n", journal::Prefix(journal::Priority::kErr), err.Error().c_str());
    return -1;
  }
  if (atmi::ATMIError err = atmi::TpExtAddPeriodCb(1, CheckOffer)) {
    std::printf("%s\n", err.Error().c_str());
    return -1;
  }
  return supervisor::StartSupervision(supervisor::CallBound(settings, supervisor::CallerWait()));
}

void Uninit() {
  supervisor::Stopping();
  metrics::StopEndpoint();
  database_probe::Stop();
  tpext_delb4pollcb();
  UnwatchIdleConnections();
  g_service.reset();
  g_failover.reset();
  if (M_stmt) (void)M_stmt->Close();
  if (M_db) (void)M_db->Close();
  std::printf("Server shutting down...\n");
  supervisor::EndSupervision();
}
