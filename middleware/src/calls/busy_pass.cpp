// A server busy in one long call answers status queries and passes its other
// requests on (the watchdog of request_server.hpp).
//
// Why a watchdog and not a queue that all servers read: the servers of a
// service are separate processes that clients reach through the run directory,
// and a client keeps its connection to one of them. Withdrawing the busy
// server's links turns new clients away, and answering "not executed" sends
// the kept ones elsewhere, with what the clients already do for a server that
// stops; a request is answered so only while it is certain that no service has
// seen it, so nothing runs twice.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "calls/clock.hpp"
#include "calls/request_server.hpp"
#include "calls/run_dir.hpp"
#include "calls/server_state.hpp"

namespace kvt::calls {
namespace {

// How often, while a long call runs, the watchdog looks again at which services
// other servers offer: one may have started, or gone. A change in the run
// directory makes it look at once, but no sooner than kRecheckAfterChangeMs
// after its last look.
constexpr int64_t kRecheckMs = 500;
constexpr int64_t kRecheckAfterChangeMs = 10;
// How long a call runs before the watchdog answers status queries in its stead:
// well within the second that kvtadm waits by default.
constexpr int64_t kStatusStandInMs = 200;
constexpr int64_t kAcceptPauseMs = 100;
constexpr int kAcceptBatch = 64;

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

void RequestServer::StartWatchdog() {
  if (watchdog_.joinable()) return;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::fprintf(stderr, "kvt: long calls hold up the others: pipe: %s\n", std::strerror(errno));
    return;
  }
  wake_read_.reset(fds[0]);
  wake_write_.reset(fds[1]);
  stop_watchdog_ = false;
  // The program's signals stay with the thread that runs it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    watchdog_ = std::thread([this] { WatchdogMain(); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "kvt: long calls hold up the others: %s\n", e.what());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void RequestServer::StopWatchdog() {
  if (!watchdog_.joinable()) return;
  {
    std::lock_guard<std::mutex> sl(sleep_mu_);
    stop_watchdog_ = true;
  }
  sleep_cv_.notify_all();
  Wake(wake_write_.get());
  watchdog_.join();
}

void RequestServer::WatchdogMain() {
  const int64_t stand_in = limits_.busy_pass_ms > 0
                               ? std::min(limits_.busy_pass_ms, kStatusStandInMs)
                               : kStatusStandInMs;
  for (;;) {
    // Idle, it looks again after that time: a call that starts meanwhile is
    // then seen before it is due.
    const int64_t started = started_ms_.load(std::memory_order_relaxed);
    const int64_t wait = started ? started + stand_in - CoarseMonotonicMs() : stand_in;
    if (wait > 0) {
      std::unique_lock<std::mutex> sl(sleep_mu_);
      if (sleep_cv_.wait_for(sl, std::chrono::milliseconds(wait),
                             [this] { return stop_watchdog_; }))
        return;
      continue;
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (in_call_ && call_started_ms_ == started) PassOnDuring(call_serial_, lock);
  }
}

void RequestServer::RunCall(ServedConnection& c, Request& req, int64_t now_ms) {
  if (!watchdog_.joinable()) {
    DispatchCall(req, &c.out);
    return;
  }
  in_call_ = true;
  ++call_serial_;
  call_started_ms_ = now_ms;
  serving_ = &c;
  // The service may advertise or withdraw services while it runs: the
  // watchdog works from the list as the call started.
  const auto& services = State().services;
  if (offered_.size() != services.size() ||
      !std::equal(offered_.begin(), offered_.end(), services.begin(),
                  [](const std::string& name, const Service& s) { return name == s.name; })) {
    offered_.clear();
    for (const auto& s : services) offered_.push_back(s.name);
  }
  TakeStatusSnapshot(&status_at_call_);
  started_ms_.store(now_ms, std::memory_order_relaxed);
  mu_.unlock();
  DispatchCall(req, &c.out);
  started_ms_.store(0, std::memory_order_relaxed);
  mu_.lock();
  EndCall();
}

void RequestServer::EndCall() {
  in_call_ = false;
  serving_ = nullptr;
  State().refused += in_call_counts_.refused;
  for (const auto& [svc, n] : in_call_counts_.passed_on) {
    if (ServiceStats* stats = FindStats(svc.c_str())) stats->passed_on += n;
  }
  in_call_counts_.Clear();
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
  // the watchdog offered it again for want of another server.
  for (const auto& svc : offered_) {
    if (!FindService(svc.c_str())) UnpublishService(svc.c_str());
  }
}

bool RequestServer::Withdrawn(const char* svc, size_t len) const {
  return std::any_of(withdrawn_.begin(), withdrawn_.end(), [&](const std::string& name) {
    return name.size() == len && std::memcmp(name.data(), svc, len) == 0;
  });
}

void RequestServer::PassOnDuring(uint64_t serial, std::unique_lock<std::mutex>& lock) {
  passing_ = true;
  offer_error_reported_ = false;
  int64_t next_update = limits_.busy_pass_ms > 0 ? call_started_ms_ + limits_.busy_pass_ms
                                                 : std::numeric_limits<int64_t>::max();
  // Changes in the run directory count only once the offers are looked at at all.
  const int64_t first_update = next_update;
  int64_t last_update = 0;
  int64_t accept_from = 0;
  posix::UniqueFd offers;
  if (limits_.busy_pass_ms > 0) offers.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (offers) WatchOffers(offers.get(), offered_);
  std::vector<pollfd> pfds;
  while (in_call_ && call_serial_ == serial) {
    int64_t now = CoarseMonotonicMs();
    if (now >= next_update) {
      UpdateOffers(now - call_started_ms_);
      last_update = now;
      next_update = now + kRecheckMs;
    }
    pfds.clear();
    pfds.push_back(pollfd{wake_read_.get(), POLLIN, 0});
    pfds.push_back(pollfd{offers ? offers.get() : -1, POLLIN, 0});
    int64_t wait = next_update - now;
    if (now >= accept_from && !AcceptArrivals(now)) accept_from = now + kAcceptPauseMs;
    for (auto* list : {&conns_, &arrived_}) {
      for (auto& c : *list) {
        if (&c == serving_ || c.closed) continue;
        PassOnFrom(c, now);
        // A request that stays here is left alone until the call ends.
        short events = c.closed ? 0 : c.HasOutput() ? POLLOUT : c.HasWholeFrame() ? 0 : POLLIN;
        if (events) pfds.push_back(pollfd{c.fd.get(), events, 0});
      }
    }
    if (now >= accept_from) {
      pfds.push_back(pollfd{listen_fd_.get(), POLLIN, 0});
    } else {
      wait = std::min(wait, accept_from - now);
    }
    lock.unlock();
    // The descriptors may be closed and reused once the call ends; the call's
    // end wakes this poll, and nothing is done before the lock says the call runs.
    int n =
        poll(pfds.data(), pfds.size(), static_cast<int>(std::clamp<int64_t>(wait, 1, kRecheckMs)));
    if (n > 0 && pfds[0].revents) Drain(wake_read_.get());
    const bool changed = n > 0 && pfds[1].revents;
    if (changed) Drain(offers.get());
    lock.lock();
    if (changed) {
      WatchOffers(offers.get(), offered_);
      next_update =
          std::max(first_update, std::min(next_update, last_update + kRecheckAfterChangeMs));
    }
  }
}

void RequestServer::UpdateOffers(int64_t ran_ms) {
  for (const auto& svc : offered_) {
    if (Withdrawn(svc.data(), svc.size())) continue;
    std::string err;
    int withdrawn = WithdrawUnlessLast(svc.c_str(), &err);
    if (withdrawn == 1) {
      withdrawn_.push_back(svc);
      std::fprintf(stderr,
                   "kvt: %s withdrawn while one call has run %lld ms (KVT_BUSYPASS): another "
                   "server offers it\n",
                   svc.c_str(), static_cast<long long>(ran_ms));
    } else if (withdrawn < 0 && !offer_error_reported_) {
      // Once a call: the watchdog tries again every kRecheckMs.
      offer_error_reported_ = true;
      std::fprintf(stderr, "kvt: %s kept while one call runs long: %s\n", svc.c_str(), err.c_str());
    }
  }
  for (auto it = withdrawn_.begin(); it != withdrawn_.end();) {
    std::string err;
    if (CountOtherServers(it->c_str(), &err) != 0) {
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

bool RequestServer::AcceptArrivals(int64_t now_ms) {
  for (int i = 0; i < kAcceptBatch; ++i) {
    posix::UniqueFd fd = AcceptPeer(&in_call_counts_.refused);
    if (fd) {
      ServedConnection c;
      c.fd = std::move(fd);
      c.last_active_ms = now_ms;
      arrived_.push_back(std::move(c));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Out of descriptors: the serving thread makes room once the call ends.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

void RequestServer::PassOnFrom(ServedConnection& c, int64_t now_ms) {
  if (c.HasOutput()) {
    if (!Flush(c, mem_)) CloseConnection(c, mem_);
    if (c.closed || c.HasOutput()) return;
  }
  for (;;) {
    size_t total = 0;
    FrameCheck check = CheckRequestFrame(c.in.get(), c.in_len, &total);
    // A bad frame is left for the serving thread, which closes its connection.
    if (check == FrameCheck::kBad) return;
    if (check == FrameCheck::kIncomplete) {
      size_t before = c.in_len;
      ReadResult r = ReadSome(c, mem_);
      if (r == ReadResult::kOverLimit || r == ReadResult::kNoMemory) {
        std::fprintf(stderr,
                     "kvt: closing a connection: no memory for its request while a call runs "
                     "long (KVT_MAXPENDING)\n");
      }
      if (r != ReadResult::kOk) {
        CloseConnection(c, mem_);
        return;
      }
      if (c.in_len == before) return;
      c.last_active_ms = now_ms;
      continue;
    }
    if (IsStatusQuery(c.in.get(), total)) {
      Consume(c, total, mem_);
      c.last_active_ms = now_ms;
      if (!AnswerStatusInCall(c, now_ms)) CloseConnection(c, mem_);
      return;
    }
    const char* svc = nullptr;
    size_t svc_len = 0;
    if (PeekRequest(c.in.get(), total, &svc, &svc_len) != ParseResult::kOk ||
        !Withdrawn(svc, svc_len))
      return;
    Consume(c, total, mem_);
    AppendStatusReply(kStatusNotExecuted, &c.out);
    in_call_counts_.CountPassedOn(svc, svc_len);
    c.last_active_ms = now_ms;
    if (!Flush(c, mem_)) CloseConnection(c, mem_);
    return;
  }
}

}  // namespace kvt::calls
