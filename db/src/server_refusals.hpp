// What a server's refusal tells beyond the statement it refused.
#pragma once

#include "db/error.hpp"

namespace db {

// Whether the refusal says that the server takes no work at present, on this
// session or any other: a cluster node outside the primary component or still
// catching up (1047), a server shutting down (1053), a server made read-only
// (1290, 1836). It may take work again later, or a new connection through the
// same address may reach another server that does; a connection that heard it
// is therefore not kept, and settling a lost answer tries again until its bound.
bool RefusesAllWork(const Error& err);

// Whether an error the server answered an execute with leaves open whether the
// execute committed: then it is an answer lost, settled and never sent again.
// Every other refusal of an execute is a definite failure: nothing was stored.
// (A connection lost after the execute was written is a lost answer too; that
// is told by the connection, not by a number.)
bool LeavesOutcomeOpen(const Error& err);

}  // namespace db
