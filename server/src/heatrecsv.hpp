// Process-wide state and entry points of heatrecsv.
//
// Threads. The hooks, every call and the loop's callbacks (the periodic check,
// the idle connections' watch) run on the serving thread, the one that runs
// the middleware's server main; M_db, M_stmt and the service are touched only
// there, without locks. Beside it run threads that touch none of them: the
// middleware's stand-in, which drives the connections while a call runs long
// (its request_server.hpp), and its output thread, which writes out standard
// output's buffer under the stream's own lock (output_flush.hpp); the metrics
// endpoint, which reads the counters (single-writer atomics, metrics.hpp) on a
// thread of its own; the database probe, on its own connection
// (database_probe.hpp); the watchdog's pinger (supervisor.hpp); and, while
// HEATREC is withdrawn, the failover's question to the database, asked on a
// thread of its own (failover.hpp).
#pragma once

#include <memory>
#include <string>

#include "atmi/atmisrv.hpp"
#include "db/database.hpp"

// The text cell of -c/--connstring: the MySQL connection string, empty by
// default (which is also its argument's label in the usage text).
extern const std::string& M_connstring;
// The database handle and the prepared insert; set by Init, released by Uninit.
extern std::unique_ptr<db::Database> M_db;
extern std::unique_ptr<db::Stmt> M_stmt;

// Init hook: parses the options after "--", opens the database, prepares the
// insert and advertises HEATREC. 0: serve; -1: do not.
int Init();
// Done hook: closes the statement and the database.
void Uninit();

// The HEATREC service: prints the request, stores the reading, replies with the
// request buffer: rval 2 on success; rval 1 on failure, with rcode 0 when
// nothing was stored and kOutcomeUnknown when the reading may be stored.
void HEATREC(atmi::TPSVCINFO& svc);
