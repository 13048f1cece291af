#include "calls/trust.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kvt::calls {

DirTrust CheckPrivateDir(const std::string& path, std::string* err) {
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
  if (st.st_uid != me) {
    *err = path + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
           std::to_string(me) + ")";
    return DirTrust::kRefused;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *err = path + " is writable by group or others (mode " + mode + ")";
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
  *err = path + " is served by uid " + std::to_string(cred.uid) + ", neither this user (uid " +
         std::to_string(me) + ") nor root";
  return false;
}

}  // namespace kvt::calls
