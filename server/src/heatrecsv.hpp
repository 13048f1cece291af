// Process-wide state and entry points of heatrecsv. Everything runs on the one
// thread that runs the middleware's server main, so nothing here is locked.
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
