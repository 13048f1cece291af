#include "calls/trust.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kvt::calls {
namespace {

// The directory that holds path: "." for a bare name; trailing slashes ignored.
std::string ParentOf(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const size_t slash = path.find_last_of('/', end);
  if (slash == std::string::npos) return ".";
  const size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

// Whether root may use path, a directory of the user owner: only as the run
// directory of that user or a directory in it, and only when the run directory's
// parent belongs to root or to that user and nobody else can write to it, as
// with /run/heatrec. Only that user (or root) can then have made the run
// directory and put sockets in it, where in a shared parent such as /tmp any
// user could have made it first.
bool RootMayUse(const std::string& path, const std::string& top, uid_t owner) {
  if (path != top && path.compare(0, top.size() + 1, top + "/") != 0) return false;
  struct stat st;
  if (lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner) return false;
  if (stat(ParentOf(top).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return (st.st_uid == 0 || st.st_uid == owner) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

DirTrust CheckPrivateDir(const std::string& path, const std::string& run_dir, std::string* err) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return DirTrust::kMissing;
    *err = "cannot check " + path + ": " + std::strerror(errno);
    return DirTrust::kRefused;
  }
  if (S_ISLNK(st.st_mode)) {
    *err = path + " is a symbolic link, not a directory";
    return DirTrust::kRefused;
  }
  if (!S_ISDIR(st.st_mode)) {
    *err = path + " is not a directory";
    return DirTrust::kRefused;
  }
  uid_t me = geteuid();
  if (st.st_uid != me && !(me == 0 && RootMayUse(path, run_dir, st.st_uid))) {
    *err = path + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
           std::to_string(me) + ")";
    return DirTrust::kRefused;
  }
  // Closed entirely, not only to writes: who may list srv/ and svc/ learns which
  // servers run, and who may enter them reaches their sockets.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *err = path + " is open to group or others (mode " + mode + ", not 0700)";
    return DirTrust::kRefused;
  }
  return DirTrust::kOk;
}

bool CheckPeer(int fd, const std::string& path, std::string* err) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    *err = "cannot tell who serves " + path + ": " + std::strerror(errno);
    return false;
  }
  if (len != sizeof cred) {
    *err = "cannot tell who serves " + path;
    return false;
  }
  uid_t me = geteuid();
  if (cred.uid == me || cred.uid == 0) return true;
  // Root calls the servers of the user whose run directory it uses.
  struct stat dir;
  if (me == 0 && lstat(ParentOf(path).c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) &&
      cred.uid == dir.st_uid) {
    return true;
  }
  *err = path + " is served by uid " + std::to_string(cred.uid) + ", neither this user (uid " +
         std::to_string(me) + ") nor root";
  return false;
}

bool PeerMayCall(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
         (cred.uid == geteuid() || cred.uid == 0);
}

}  // namespace kvt::calls
