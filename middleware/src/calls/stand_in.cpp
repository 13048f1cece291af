// The stand-in of a server busy in one long call (request_server.hpp): its
// thread, its rounds over the connections, and the offers it withdraws.
//
// Why a stand-in and not a queue that all servers read: the servers of a
// service are separate processes that clients reach through the run directory,
// and a client keeps its connection to one of them. Withdrawing the busy
// server's links turns new clients away, and answering "not executed" sends
// the kept ones elsewhere, with what the clients already do for a server that
// stops; a request is answered so only while it is certain that no service has
// seen it, so nothing runs twice.
//
// Why the serving thread drives its connections itself between calls and not
// an I/O thread of its own: a call on a kept connection then costs no hand-off
// between threads. The stand-in runs the very same rounds, under the same lock,
// only while a call runs long.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "calls/clock.hpp"
#include "calls/drop_counts.hpp"
#include "calls/request_server.hpp"
#include "calls/run_dir.hpp"
#include "calls/server_state.hpp"

namespace kvt::calls {
namespace {

// How often, while a long call runs, the stand-in looks again at which services
// other servers offer: one may have started, or gone. A change in the run
// directory makes it look at once, but no sooner than kRecheckAfterChangeMs
// after its last look.
constexpr int64_t kRecheckMs = 500;
constexpr int64_t kRecheckAfterChangeMs = 10;
// How long a call runs before the stand-in answers status queries in its stead:
// well within the second that kvtadm waits by default.
constexpr int64_t kStatusStandInMs = 200;

void Wake(int fd) {
  char c = 0;
  ssize_t ignored = write(fd, &c, 1);
  (void)ignored;
}

void Drain(int fd) {
  // Room for one whole directory event at least: a shorter read of one fails.
  alignas(inotify_event) char buf[sizeof(inotify_event) + NAME_MAX + 1];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

// Where the servers of these services offer them. Another server that ends its
// own long call offers its services again there: when every server was busy,
// the requests held here go to it at once rather than at the next recheck.
// Watched again after each change, as a service's directory goes when its last
// server leaves and comes back with the next. Without inotify, the recheck does.
void WatchOffers(int fd, const std::vector<std::string>& services) {
  const std::string dir = RunDir() + "/svc";
  inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_ONLYDIR);
  for (const auto& svc : services) {
    inotify_add_watch(fd, (dir + "/" + svc).c_str(),
                      IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR);
  }
}

}  // namespace

void RequestServer::InCallCounts::CountPassedOn(const char* svc, size_t len) {
  for (auto& [name, n] : passed_on) {
    if (name.size() == len && name.compare(0, len, svc, len) == 0) {
      ++n;
      return;
    }
  }
  passed_on.emplace_back(std::string(svc, len), 1);
}

uint64_t RequestServer::InCallCounts::PassedOn(const std::string& svc) const {
  for (const auto& [name, n] : passed_on) {
    if (name == svc) return n;
  }
  return 0;
}

void RequestServer::StartStandIn() {
  if (stand_in_.joinable()) return;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::fprintf(stderr, "kvt: long calls hold up the others: pipe: %s\n", std::strerror(errno));
    return;
  }
  wake_read_.reset(fds[0]);
  wake_write_.reset(fds[1]);
  stop_stand_in_.store(false);
  // The program's signals stay with the thread that runs it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    stand_in_ = std::thread([this] { StandInMain(); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "kvt: long calls hold up the others: %s\n", e.what());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void RequestServer::StopStandIn() {
  if (!stand_in_.joinable()) return;
  stop_stand_in_.store(true);
  Wake(wake_write_.get());
  stand_in_.join();
}

void RequestServer::StandInMain() {
  const int64_t stand_in = limits_.busy_pass_ms > 0
                               ? std::min(limits_.busy_pass_ms, kStatusStandInMs)
                               : kStatusStandInMs;
  while (!stop_stand_in_.load()) {
    // Idle, it looks again after that time: a call that starts meanwhile is
    // then seen before it is due.
    const int64_t started = started_ms_.load(std::memory_order_relaxed);
    const int64_t wait = started ? started + stand_in - CoarseMonotonicMs() : stand_in;
    if (wait > 0) {
      pollfd woken{wake_read_.get(), POLLIN, 0};
      if (poll(&woken, 1, static_cast<int>(wait)) > 0) Drain(wake_read_.get());
      continue;
    }
    posix::MutexLock lock(mu_);
    if (in_call_ && call_started_ms_ == started) StandIn(call_serial_);
  }
}

void RequestServer::EndCall() {
  in_call_ = false;
  serving_ = nullptr;
  State().refused += in_call_counts_.refused;
  for (const auto& [svc, n] : in_call_counts_.passed_on) {
    if (ServiceStats* stats = FindStats(svc.c_str())) stats->passed_on += n;
  }
  in_call_counts_ = InCallCounts{};
  if (!passing_) return;
  passing_ = false;
  Wake(wake_write_.get());
  for (const auto& svc : withdrawn_) {
    if (!FindService(svc.c_str())) continue;
    std::string err;
    if (PublishService(svc.c_str(), &err)) {
      std::fprintf(stderr, "kvt: %s offered again: the long call has ended\n", svc.c_str());
    } else {
      std::fprintf(stderr, "kvt: %s\n", err.c_str());
    }
  }
  withdrawn_.clear();
  // What the program withdrew while the call ran stays withdrawn, even where
  // the stand-in offered it again for want of another server.
  for (const auto& svc : offered_) {
    if (!FindService(svc.c_str())) UnpublishService(svc.c_str());
  }
}

bool RequestServer::Withdrawn(const char* svc, size_t len) const {
  return std::any_of(withdrawn_.begin(), withdrawn_.end(), [&](const std::string& name) {
    return name.size() == len && std::memcmp(name.data(), svc, len) == 0;
  });
}

void RequestServer::StandIn(uint64_t serial) {
  passing_ = true;
  offer_error_reported_ = false;
  int64_t next_update = limits_.busy_pass_ms > 0 ? call_started_ms_ + limits_.busy_pass_ms
                                                 : std::numeric_limits<int64_t>::max();
  // Changes in the run directory count only once the offers are looked at at all.
  const int64_t first_update = next_update;
  int64_t last_update = 0;
  posix::UniqueFd offers;
  if (limits_.busy_pass_ms > 0) offers.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (offers) WatchOffers(offers.get(), offered_);
  PollRound round;
  while (in_call_ && call_serial_ == serial) {
    const int64_t now = CoarseMonotonicMs();
    if (now >= next_update) {
      UpdateOffers(now - call_started_ms_);
      last_update = now;
      next_update = now + kRecheckMs;
    }
    round.Reset(MonotonicMs(), now);
    round.Watch(wake_read_.get(), POLLIN);
    round.Watch(offers ? offers.get() : -1, POLLIN);
    WatchConnections(round);
    round.WaitAtMost(std::clamp<int64_t>(next_update - now, 1, kRecheckMs));
    int n;
    {
      // The descriptors may be closed and reused once the call ends; the
      // call's end wakes this poll, and nothing is done before the lock says
      // the call still runs.
      posix::MutexUnlock unlocked(mu_);
      n = round.Poll();
    }
    if (!in_call_ || call_serial_ != serial) break;
    if (n < 0) continue;
    const pollfd* polled = round.Polled();
    if (polled[0].revents) Drain(wake_read_.get());
    if (polled[1].revents) {
      Drain(offers.get());
      WatchOffers(offers.get(), offered_);
      next_update =
          std::max(first_update, std::min(next_update, last_update + kRecheckAfterChangeMs));
    }
    HandleConnections(polled + 2, CoarseMonotonicMs());
  }
}

void RequestServer::UpdateOffers(int64_t ran_ms) {
  for (const auto& svc : offered_) {
    if (Withdrawn(svc.data(), svc.size())) continue;
    std::string err;
    int withdrawn = WithdrawUnlessLast(svc.c_str(), true, &err);
    if (withdrawn == 1) {
      CountDrop(Drop::kWithdrawnBusy);
      withdrawn_.push_back(svc);
      std::fprintf(stderr,
                   "kvt: %s withdrawn while one call has run %lld ms (KVT_BUSYPASS): another "
                   "server offers it\n",
                   svc.c_str(), static_cast<long long>(ran_ms));
    } else if (withdrawn < 0 && !offer_error_reported_) {
      // Once a call: the stand-in tries again every kRecheckMs.
      offer_error_reported_ = true;
      std::fprintf(stderr, "kvt: %s kept while one call runs long: %s\n", svc.c_str(), err.c_str());
    }
  }
  for (auto it = withdrawn_.begin(); it != withdrawn_.end();) {
    std::string err;
    // Another busy one will offer the service again: its callers wait for whichever is free first.
    if (CountOtherServers(it->c_str(), true, &err) != 0) {
      ++it;
      continue;
    }
    if (PublishService(it->c_str(), &err)) {
      std::fprintf(stderr, "kvt: %s offered again: no other server offers it\n", it->c_str());
    } else {
      std::fprintf(stderr, "kvt: %s\n", err.c_str());
    }
    it = withdrawn_.erase(it);
  }
}

}  // namespace kvt::calls
