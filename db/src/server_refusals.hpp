// What a server's refusal tells beyond the statement it refused.
#pragma once

#include "db/error.hpp"

namespace db {

// The server's number of a refusal ("Error 1047: ..."); 0 for any other error.
int ServerErrorNumber(const Error& err);

// Whether the refusal says that the server takes no work at present, on this
// session or any other: a cluster node outside the primary component or still
// catching up (1047), a server shutting down (1053), a server made read-only
// (1290, 1836). It may take work again later, or a new connection through the
// same address may reach another server that does; a connection that heard it
// is therefore not kept, and settling a lost answer tries again until its bound.
bool RefusesAllWork(const Error& err);

}  // namespace db
