// Process-wide state and entry points of heatrecsv. Everything runs on the one
// thread that runs the middleware's server main, so nothing here is locked.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "atmi/atmisrv.hpp"
#include "db/database.hpp"

// The text cell of -c/--connstring CONNSTRING: the MySQL connection string,
// empty by default.
extern const std::string& M_connstring;
// The database handle and the prepared insert; set by Init, released by Uninit.
extern std::unique_ptr<db::Database> M_db;
extern std::unique_ptr<db::Stmt> M_stmt;

// Init hook: parses the options after "--", opens the database, prepares the
// insert and advertises HEATREC. 0: serve; -1: do not.
int Init();
// Done hook: closes the statement and the database.
void Uninit();
// `text` with each control character (below 0x20, and 0x7f) written as the
// print format writes it, a backslash and two hex digits, so that a caller's
// text cannot end a line or steer a terminal; every other byte as it is.
std::string EscapeControls(std::string_view text);

// The HEATREC service: prints the request, stores the reading, replies with the
// request buffer, rval 2 on success and 1 on failure.
void HEATREC(atmi::TPSVCINFO& svc);
