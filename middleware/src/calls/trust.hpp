// What a process checks before it trusts the file system and the peers it
// meets there. The run directory is shared ground: another local user may have
// made it, or made it writable, and planted sockets of their own in it. A
// process only uses directories that are its user's own and closed to others,
// a client only speaks to a server that runs as its user or as root, and a
// server only takes requests from such a client (PeerMayCall). Root
// alone may enter the run directory of a service user, as an operator does.
//
// The directory checks look at each path itself (a symbolic link is refused,
// never followed); the peer check is the final word, since it holds for the
// very socket connected to, whatever happened to the paths in between.
#pragma once

#include <string>

namespace kvt::calls {

enum class DirTrust { kOk, kMissing, kRefused };

// Whether path is a directory (not a symbolic link to one) that belongs to this
// user and that neither group nor others can read, write or enter (0700). kMissing when nothing
// is there; kRefused with *err naming the path and what is wrong with it.
// Root may also use run_dir, the run directory, of another user, and the
// directories of that user in it, when run_dir's parent belongs to root or to
// that user and is closed to writes by others (/run/heatrec); one in a parent
// that others can write to (/tmp) is refused as for anybody.
DirTrust CheckPrivateDir(const std::string& path, const std::string& run_dir, std::string* err);

// Whether the process at the other end of fd, a connected Unix socket reached
// through path, runs as this user or as root; for root, also as the owner of
// the directory that holds path. false with *err naming path.
bool CheckPeer(int fd, const std::string& path, std::string* err);

// Whether the process at the other end of fd, a connection a server accepted,
// may send it requests or ask its status: it runs as this user or as root.
// Checked once per connection, as it is accepted, before anything it sends is
// read; whatever the modes of the run directory, nobody else gets through.
bool PeerMayCall(int fd);

}  // namespace kvt::calls
