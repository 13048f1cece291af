#include "calls/run_dir.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "calls/clock.hpp"
#include "calls/trust.hpp"
#include "kvt/calls.h"
#include "posix/thread_safety.hpp"

namespace kvt::calls {
namespace {

posix::Mutex g_override_mutex;
std::string g_override GUARDED_BY(g_override_mutex);

// A client that finds every server of its service busy looks again after this
// pause, doubled each time up to the last.
constexpr int64_t kBusyPauseFirstMs = 2;
constexpr int64_t kBusyPauseMaxMs = 50;

std::string SocketName(pid_t pid) { return std::to_string(pid) + ".sock"; }

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Whether the process with this id (a socket's or link's name) is stopped, by
// SIGSTOP or a debugger: its socket still takes connections into a backlog that
// nobody reads, so it is not connected to (a probe would only fill that
// backlog). false when that cannot be told (no /proc, not a process id).
bool Stopped(const std::string& pid) {
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  posix::UniqueFd fd(open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[512];
  ssize_t n = read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "PID (COMM) STATE ...": the command may hold anything, the last ')' ends it.
  const char* close = std::strrchr(buf, ')');
  if (!close || close[1] != ' ') return false;
  return close[2] == 'T' || close[2] == 't';
}

// What a probe of a server's socket found.
enum class Reach {
  kListening,  // it took the connection
  kBusy,       // its backlog is full (EAGAIN) or its process stopped: not now
  kGone,       // nothing listens there: the socket is stale
  kUnknown,    // it cannot be told
};

// Probes the socket at path of the server with process id pid. The connect is
// non-blocking, so it never waits: a full backlog answers EAGAIN at once.
// *connected (if given) receives the connection a listening server took.
Reach Probe(const std::string& path, const std::string& pid, posix::UniqueFd* connected = nullptr) {
  sockaddr_un addr;
  if (!MakeAddress(path, &addr)) return Reach::kUnknown;
  if (Stopped(pid)) return Reach::kBusy;
  posix::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Reach::kUnknown;
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    if (connected) *connected = std::move(fd);
    return Reach::kListening;
  }
  if (errno == EAGAIN) return Reach::kBusy;
  return (errno == ECONNREFUSED || errno == ENOENT) ? Reach::kGone : Reach::kUnknown;
}

// The process id in a socket's name, PID.sock.
std::string PidOfSocket(const std::string& name) {
  const size_t dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// A server busy in a long call that withdrew its offer for the while renames
// its link PID to PID.busy: clients connect to it no more, but it still counts
// as a server of the service for the others, and its callers wait for the first
// server of the service that is free.
constexpr char kBusySuffix[] = ".busy";

bool IsBusyLink(const std::string& name) {
  const size_t n = sizeof kBusySuffix - 1;
  return name.size() > n && name.compare(name.size() - n, n, kBusySuffix) == 0;
}

std::string BusyLink(const std::string& pid) { return pid + kBusySuffix; }

// Whether the process with this id runs (a busy link's server, which offers its
// service again when its call ends).
bool Alive(const std::string& pid) {
  if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const pid_t id = static_cast<pid_t>(std::stol(pid));
  return id > 0 && (kill(id, 0) == 0 || errno == EPERM);
}

// Creates path as a private directory, or accepts one already there only if it
// is this user's and closed to others.
bool EnsureDir(const std::string& path, const std::string& run_dir, std::string* err) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *err = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  switch (CheckPrivateDir(path, run_dir, err)) {
    case DirTrust::kOk: return true;
    case DirTrust::kMissing: *err = path + " vanished as it was made"; return false;
    case DirTrust::kRefused: return false;
  }
  return false;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

// Removes what dead servers left: sockets nobody listens on, links to missing
// sockets, and anything left under this process's id by an earlier process.
void Sweep(const std::string& dir) {
  std::string own = std::to_string(getpid());
  for (const auto& name : ListDir(dir + "/srv")) {
    std::string path = dir + "/srv/" + name;
    if (name == SocketName(getpid()) || Probe(path, PidOfSocket(name)) == Reach::kGone)
      unlink(path.c_str());
  }
  for (const auto& svc : ListDir(dir + "/svc")) {
    std::string sdir = dir + "/svc/" + svc;
    for (const auto& name : ListDir(sdir)) {
      std::string link = sdir + "/" + name;
      struct stat st;
      if (name == own || name == BusyLink(own) || (stat(link.c_str(), &st) != 0 && errno == ENOENT))
        unlink(link.c_str());
    }
    rmdir(sdir.c_str());  // only succeeds when empty
  }
}

// Whether the directories a client goes through to reach the servers of a
// service are all private to this user. Nothing there is TPENOENT, as no
// server ever ran; a directory refused is TPEOS with *detail naming it.
bool TrustedServiceDir(const std::string& dir, const std::string& sdir, int* tperr,
                       std::string* detail) {
  for (const std::string& path : {dir, dir + "/srv", dir + "/svc", sdir}) {
    switch (CheckPrivateDir(path, dir, detail)) {
      case DirTrust::kOk: continue;
      case DirTrust::kMissing:
        *tperr = TPENOENT;
        detail->clear();
        return false;
      case DirTrust::kRefused: *tperr = TPEOS; return false;
    }
  }
  return true;
}

// Whether a server that a client would call takes calls at the socket that link
// (named by the server's process id) leads to. One whose backlog is full or
// whose process is stopped does not: it cannot take a call now.
bool TakesCalls(const std::string& link, const std::string& pid) {
  posix::UniqueFd fd;
  if (Probe(link, pid, &fd) != Reach::kListening) return false;
  std::string ignored;
  return CheckPeer(fd.get(), link, &ignored);
}

// The lock over withdrawing svc, held until the object ends.
class WithdrawLock {
 public:
  // Waits at most this long for another server's decision.
  static constexpr auto kWaitLimit = std::chrono::seconds(2);

  WithdrawLock(const std::string& svc_dir, const char* svc, std::string* err) {
    const std::string path = svc_dir + "/." + svc + ".lock";
    posix::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      *err = "cannot open " + path + ": " + std::strerror(errno);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      if ((e != EWOULDBLOCK && e != EINTR) || std::chrono::steady_clock::now() >= deadline) {
        *err = "cannot lock " + path + ": " +
               (e == EWOULDBLOCK ? std::string("held by another process") : std::strerror(e));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fd_ = std::move(fd);
  }

  bool held() const { return static_cast<bool>(fd_); }

 private:
  posix::UniqueFd fd_;  // closing it releases the lock
};

}  // namespace

void SetRunDirOverride(const std::string& dir) {
  posix::MutexLock lock(g_override_mutex);
  g_override = dir;
}

std::string RunDir() {
  {
    posix::MutexLock lock(g_override_mutex);
    if (!g_override.empty()) return g_override;
  }
  const char* env = std::getenv("KVT_RUNDIR");
  if (env && *env) return env;
  return "/tmp/kvt-" + std::to_string(geteuid());
}

bool ValidServiceName(const char* svc) {
  if (!svc || !*svc) return false;
  if (std::strchr(svc, '/')) return false;
  return std::strcmp(svc, ".") != 0 && std::strcmp(svc, "..") != 0;
}

bool PrepareRunDir(std::string* err) {
  std::string dir = RunDir();
  if (!EnsureDir(dir, dir, err) || !EnsureDir(dir + "/srv", dir, err) ||
      !EnsureDir(dir + "/svc", dir, err))
    return false;
  Sweep(dir);
  return true;
}

posix::UniqueFd ListenServerSocket(std::string* path, std::string* err) {
  std::string dir = RunDir() + "/srv/";
  std::string tmp = dir + "." + SocketName(getpid());
  *path = dir + SocketName(getpid());
  sockaddr_un addr;
  if (!MakeAddress(*path, &addr)) {
    *err = "socket path too long: " + *path;
    return {};
  }
  MakeAddress(tmp, &addr);
  posix::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    *err = std::string("socket: ") + std::strerror(errno);
    return {};
  }
  unlink(tmp.c_str());
  // Bound and listening under a hidden name first: a starting server's sweep
  // never mistakes a socket for a dead one before it listens.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0 || rename(tmp.c_str(), path->c_str()) != 0) {
    *err = "cannot listen on " + *path + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return {};
  }
  return fd;
}

void RemoveServerSocket(const std::string& path) { unlink(path.c_str()); }

bool PublishService(const char* svc, std::string* err) {
  const std::string dir = RunDir();
  std::string sdir = dir + "/svc/" + svc;
  std::string link = sdir + "/" + std::to_string(getpid());
  std::string target = "../../srv/" + SocketName(getpid());
  sockaddr_un addr;
  if (!MakeAddress(link, &addr)) {
    *err = "path too long: " + link;
    return false;
  }
  // Another server may remove the service directory when it empties it; try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (mkdir(sdir.c_str(), 0700) != 0 && errno != EEXIST) break;
    std::string why;
    DirTrust trust = CheckPrivateDir(sdir, dir, &why);
    if (trust == DirTrust::kRefused) {
      *err = "cannot publish " + link + ": " + why;
      return false;
    }
    if (trust == DirTrust::kMissing) continue;
    unlink(link.c_str());
    if (symlink(target.c_str(), link.c_str()) == 0) {
      unlink(BusyLink(link).c_str());
      return true;
    }
    if (errno != ENOENT) break;
  }
  *err = "cannot publish " + link + ": " + std::strerror(errno);
  return false;
}

void UnpublishService(const char* svc) {
  std::string sdir = RunDir() + "/svc/" + svc;
  const std::string link = sdir + "/" + std::to_string(getpid());
  unlink(link.c_str());
  unlink(BusyLink(link).c_str());
  rmdir(sdir.c_str());
}

namespace {

// Renames this process's link of svc to its busy link: the busy link first, so
// that the others never see the server neither offering nor busy.
void MarkBusy(const char* svc) {
  const std::string pid = std::to_string(getpid());
  const std::string link = RunDir() + "/svc/" + svc + "/" + pid;
  unlink(BusyLink(link).c_str());
  if (symlink(("../../srv/" + SocketName(getpid())).c_str(), BusyLink(link).c_str()) != 0) {
    // Without one, the server withdraws as before: the others just do not count it.
  }
  unlink(link.c_str());
}

}  // namespace

int CountOtherServers(const char* svc, bool busy_too, std::string* err) {
  if (!ValidServiceName(svc)) {
    *err = "invalid service name";
    return -1;
  }
  const std::string dir = RunDir();
  const std::string sdir = dir + "/svc/" + svc;
  int tperr = 0;
  if (!TrustedServiceDir(dir, sdir, &tperr, err)) return tperr == TPENOENT ? 0 : -1;
  const std::string own = std::to_string(getpid());
  const std::vector<std::string> names = ListDir(sdir);
  int count = 0;
  for (const auto& name : names) {
    if (!IsBusyLink(name)) {
      if (name != own && TakesCalls(sdir + "/" + name, name)) ++count;
      continue;
    }
    const std::string pid = name.substr(0, name.size() - (sizeof kBusySuffix - 1));
    // Once per server, also while it renames its link.
    if (busy_too && pid != own && Alive(pid) &&
        std::find(names.begin(), names.end(), pid) == names.end())
      ++count;
  }
  return count;
}

int WithdrawUnlessLast(const char* svc, bool as_busy, std::string* err) {
  if (!ValidServiceName(svc)) {
    *err = "invalid service name";
    return -1;
  }
  const std::string dir = RunDir();
  int tperr = 0;
  if (!TrustedServiceDir(dir, dir + "/svc", &tperr, err)) {
    if (tperr == TPENOENT) *err = dir + "/svc is missing";
    return -1;
  }
  WithdrawLock lock(dir + "/svc", svc, err);
  if (!lock.held()) return -1;
  // A busy server gives way only to one that takes calls now; a server that
  // cannot work also to one that is busy, and its callers wait for that one.
  const int others = CountOtherServers(svc, !as_busy, err);
  if (others <= 0) return others;
  if (as_busy) {
    MarkBusy(svc);
  } else {
    UnpublishService(svc);
  }
  return 1;
}

posix::UniqueFd ConnectService(const char* svc, int64_t deadline_ms, int* tperr,
                               std::string* detail) {
  *tperr = TPENOENT;
  if (!ValidServiceName(svc)) return {};
  std::string dir = RunDir();
  std::string sdir = dir + "/svc/" + svc;
  static std::atomic<unsigned> spread{static_cast<unsigned>(std::random_device{}())};
  for (int64_t pause_ms = kBusyPauseFirstMs;; pause_ms = std::min(2 * pause_ms, kBusyPauseMaxMs)) {
    if (!TrustedServiceDir(dir, sdir, tperr, detail)) return {};
    std::vector<std::string> names = ListDir(sdir);
    if (names.empty()) return {};
    bool busy = false;
    size_t start = spread.fetch_add(1, std::memory_order_relaxed) % names.size();
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[(start + i) % names.size()];
      std::string link = sdir + "/" + name;
      if (IsBusyLink(name)) {
        // Its server offers the service again when its call ends, unless it died.
        if (Alive(name.substr(0, name.size() - (sizeof kBusySuffix - 1)))) {
          busy = true;
        } else {
          unlink(link.c_str());
        }
        continue;
      }
      posix::UniqueFd fd;
      switch (Probe(link, name, &fd)) {
        case Reach::kListening: break;
        case Reach::kBusy: busy = true; continue;
        case Reach::kGone: unlink(link.c_str()); continue;  // its server is gone
        case Reach::kUnknown: *tperr = TPEOS; continue;
      }
      // Nothing is sent to a server that runs as somebody else: another server may do.
      if (!CheckPeer(fd.get(), link, detail)) {
        *tperr = TPEOS;
        continue;
      }
      // The call's sends and receives wait, bounded by the socket's limits.
      const int flags = fcntl(fd.get(), F_GETFL);
      if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        *tperr = TPEOS;
        return {};
      }
      return fd;
    }
    // Every server there is busy: the first that is free takes the call, within its time.
    if (!busy) return {};
    int64_t wait = pause_ms;
    if (deadline_ms) {
      const int64_t left = deadline_ms - MonotonicMs();
      if (left <= 0) {
        *tperr = TPETIME;
        detail->clear();
        return {};
      }
      wait = std::min(wait, left);
    }
    poll(nullptr, 0, static_cast<int>(wait));
  }
}

}  // namespace kvt::calls
