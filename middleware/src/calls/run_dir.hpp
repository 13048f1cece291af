// Where servers listen and how clients find them: the run directory.
//
//   <run dir>/srv/<pid>.sock        one listening Unix socket per server process
//   <run dir>/svc/<service>/<pid>   a symbolic link to the socket of each server
//                                   that advertises <service>
//
// The run directory is KVT_RUNDIR, else /tmp/kvt-<uid>; it is created with mode
// 0700. It and every directory in it must belong to the user and be closed to
// group and others (trust.hpp), for servers and clients alike. A server that died leaves its socket
// and links behind: a client that cannot connect through a link removes it, and a starting server
// removes sockets nobody listens on and links that lead nowhere.
#pragma once

#include <cstdint>
#include <string>

#include "posix/unique_fd.hpp"

namespace kvt::calls {

// A run directory chosen by the server's own option; empty goes back to the default.
void SetRunDirOverride(const std::string& dir);
std::string RunDir();

// A service name usable as a directory entry (no '/', not "." or "..").
bool ValidServiceName(const char* svc);

// Creates the run directory and its parts if need be, checks that they are the
// user's and clears what dead servers left. false with *err on failure.
bool PrepareRunDir(std::string* err);

// Opens the listening socket of this process (non-blocking, close-on-exec) and
// makes it visible under srv/ only once it accepts connections. None with *err.
posix::UniqueFd ListenServerSocket(std::string* path, std::string* err);
void RemoveServerSocket(const std::string& path);

// Links the service to this process's socket, or removes the link.
bool PublishService(const char* svc, std::string* err);
void UnpublishService(const char* svc);

// Other server processes that offer svc now: links under svc/<svc>, other than
// this process's, whose socket takes connections now (a full backlog or a
// stopped process does not) and whose server runs as this user or as root
// (those that a client would call); with busy_too, also the servers that
// withdrew while busy in a long call (svc/<svc>/<pid>.busy) and still run.
// -1 with *err when the directories on the way cannot be trusted.
int CountOtherServers(const char* svc, bool busy_too, std::string* err);

// Withdraws this process's offer of svc only while another server offers it.
// as_busy (a server busy in a long call): only while another takes calls now,
// and the link becomes a busy link, which counts as a server of svc for the
// others until the server offers svc again. Otherwise (a server that cannot
// work): also while another is only busy, and the link goes. The decision is
// taken under a lock (svc/.<svc>.lock) that every server taking it holds, so
// servers that withdraw at the same moment never leave svc without a server.
// 1: withdrawn; 0: kept, no other server offers svc; -1 with *err.
int WithdrawUnlessLast(const char* svc, bool as_busy, std::string* err);

// Connects to one of the servers of svc, starting at a varying place so that
// clients spread over them; dead links met on the way are removed. A server
// whose backlog is full or whose process is stopped, and one that withdrew while
// busy (a busy link), is busy: it is passed over, and when every server is
// busy the first that is free is taken, waiting until
// deadline_ms (monotonic; 0: no limit) at most, never in a connect. The socket
// is blocking and close-on-exec, and its server runs as this user or as root.
// None with *tperr TPENOENT (nobody serves svc), TPETIME (all busy until the
// deadline) or TPEOS, the latter with *detail naming the path when a directory
// on the way is not private to this user or the only servers found run as
// somebody else.
posix::UniqueFd ConnectService(const char* svc, int64_t deadline_ms, int* tperr,
                               std::string* detail);

}  // namespace kvt::calls
