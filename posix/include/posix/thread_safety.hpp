// Clang's thread-safety attributes: what a lock guards and who must hold it,
// checked at compile time under -Wthread-safety. Other compilers see nothing.
#pragma once

#include <mutex>

#if defined(__clang__)
#define HEATREC_THREAD_ATTR(x) __attribute__((x))
#else
#define HEATREC_THREAD_ATTR(x)
#endif

#define CAPABILITY(name) HEATREC_THREAD_ATTR(capability(name))
#define SCOPED_CAPABILITY HEATREC_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(mu) HEATREC_THREAD_ATTR(guarded_by(mu))
#define REQUIRES(...) HEATREC_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) HEATREC_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) HEATREC_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HEATREC_THREAD_ATTR(release_capability(__VA_ARGS__))

namespace posix {

// std::mutex under a type the analysis knows as a lock (the standard library's
// own carries no attributes). Constant-initialised and trivially destroyed, as
// std::mutex is, so it may guard data that static initialisers and exit use.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope; Unlock and Lock step out of it and back in.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Lets go of a held Mutex for its scope and takes it again as the scope ends,
// also when an exception leaves it: never a hand unlock and lock around a call.
// (The analysis reads the destructor's RELEASE as the end of the unlocked
// scope, that is, the mutex held again.)
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex& mu) RELEASE(mu) : mu_(mu) { mu_.unlock(); }
  ~MutexUnlock() RELEASE() { mu_.lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace posix
