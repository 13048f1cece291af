// The idle connections of the database watched by the middleware's own poll
// between calls, so that a call takes one on the poll's word rather than with a
// system call of its own (db::Database::WatchIdle).
#pragma once

#include "db/database.hpp"

// Hands the idle connections of `db` to every poll of the server's loop from
// now on: IdleBeforePoll runs before each poll (lifecycle.cpp's before-poll
// callback calls it).
void WatchIdleConnections(db::Database& db);
// Matches the pollers to the connections idle as the poll starts.
int IdleBeforePoll();
// Stops it; before `db` goes.
void UnwatchIdleConnections();
