// The metrics endpoint, served from the server's own event loop through the
// binding's poller hooks. Nothing here blocks: every socket is non-blocking,
// a request head is read up to a bound, at most kMaxScrapers connections are
// held (a new one takes the place of the oldest), and each has kScraperLimit
// from its accept to its close, after which it is closed whatever it was
// doing. A local process that opens connections, sends slowly or never reads
// its answer costs the server a few descriptors and no wait.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "atmi/atmisrv.hpp"
#include "metrics.hpp"
#include "metrics_http.hpp"
#include "posix/escape_controls.hpp"
#include "posix/unique_fd.hpp"

namespace metrics {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMaxScrapers = 16;
constexpr auto kScraperLimit = 5s;
constexpr int kAcceptBatch = 16;
// How often connections past their time are looked for, while there are any,
// and how soon accepting resumes after the process ran out of descriptors.
constexpr auto kSweepEvery = 250ms;

struct Scraper {
  posix::UniqueFd fd;
  Clock::time_point deadline;
  std::string in;
  std::string out;
  size_t sent = 0;
  bool answered = false;  // the whole answer is out; waiting for the scraper to close
};

class Endpoint {
 public:
  ~Endpoint() { Close(); }

  bool Open(const ListenAddress& at, std::string* err);
  void Close();

 private:
  int OnListen();
  int OnScraper(int fd, uint32_t events);
  int OnTimer();
  void Watch(int fd, short events);
  void Forget(size_t index);
  void Answer(Scraper& s, Route route);
  // Sends what it can; false when the connection is done with (or broken).
  bool Send(Scraper& s);
  void UpdateTimer();

  posix::UniqueFd listen_fd_;
  posix::UniqueFd timer_fd_;
  bool accept_paused_ = false;
  bool timer_armed_ = false;
  std::vector<Scraper> scrapers_;  // in the order they were accepted
};

std::unique_ptr<Endpoint> g_endpoint;

bool Endpoint::Open(const ListenAddress& at, std::string* err) {
  listen_fd_.reset(socket(at.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  timer_fd_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!listen_fd_ || !timer_fd_) {
    *err = std::strerror(errno);
    return false;
  }
  const int on = 1;
  setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listen_fd_.get(), reinterpret_cast<const sockaddr*>(&at.addr), at.len) != 0 ||
      listen(listen_fd_.get(), static_cast<int>(kMaxScrapers)) != 0) {
    *err = std::strerror(errno);
    return false;
  }
  const auto on_listen = [this](int, uint32_t, const std::any&) { return OnListen(); };
  const auto on_timer = [this](int, uint32_t, const std::any&) { return OnTimer(); };
  if (atmi::ATMIError e = atmi::TpExtAddPollerFd(listen_fd_.get(), POLLIN, {}, on_listen)) {
    *err = e.Error();
    return false;
  }
  if (atmi::ATMIError e = atmi::TpExtAddPollerFd(timer_fd_.get(), POLLIN, {}, on_timer)) {
    *err = e.Error();
    return false;
  }
  return true;
}

void Endpoint::Close() {
  while (!scrapers_.empty()) Forget(scrapers_.size() - 1);
  for (posix::UniqueFd* fd : {&listen_fd_, &timer_fd_}) {
    if (*fd) (void)atmi::TpExtDelPollerFd(fd->get());
    fd->reset();
  }
}

void Endpoint::Watch(int fd, short events) {
  const auto on_scraper = [this](int polled, uint32_t revents, const std::any&) {
    return OnScraper(polled, revents);
  };
  (void)atmi::TpExtAddPollerFd(fd, static_cast<uint32_t>(events), {}, on_scraper);
}

void Endpoint::Forget(size_t index) {
  (void)atmi::TpExtDelPollerFd(scrapers_[index].fd.get());
  scrapers_.erase(scrapers_.begin() + static_cast<std::ptrdiff_t>(index));
}

int Endpoint::OnListen() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    posix::UniqueFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The waiting connection stays in the backlog and the listening socket
        // stays readable: stop watching it for a while rather than spin.
        (void)atmi::TpExtDelPollerFd(listen_fd_.get());
        accept_paused_ = true;
        UpdateTimer();
      }
      break;
    }
    if (scrapers_.size() >= kMaxScrapers) {
      ++Count().shed;
      Forget(0);
    }
    Scraper s;
    s.fd = std::move(fd);
    s.deadline = Clock::now() + kScraperLimit;
    const int watched = s.fd.get();
    scrapers_.push_back(std::move(s));
    Watch(watched, POLLIN);
  }
  UpdateTimer();
  return 0;
}

void Endpoint::Answer(Scraper& s, Route route) {
  const int status = StatusOf(route);
  for (size_t i = 0; i < kAnswerCount; ++i) {
    if (kAnswerStatus[i] == status) ++Count().answers[i];
  }
  s.out = metrics::Answer(route, route == Route::kMetrics ? Exposition() : std::string());
  s.in.clear();
  s.in.shrink_to_fit();
}

bool Endpoint::Send(Scraper& s) {
  while (s.sent < s.out.size()) {
    const ssize_t n =
        send(s.fd.get(), s.out.data() + s.sent, s.out.size() - s.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    s.sent += static_cast<size_t>(n);
  }
  // All out: the scraper closes once it has read it, and that end is awaited
  // (within the limit) so that closing first never resets an answer unread.
  s.answered = true;
  s.out.clear();
  s.out.shrink_to_fit();
  shutdown(s.fd.get(), SHUT_WR);
  return true;
}

int Endpoint::OnScraper(int fd, uint32_t events) {
  size_t index = 0;
  while (index < scrapers_.size() && scrapers_[index].fd.get() != fd) ++index;
  if (index == scrapers_.size()) return 0;
  Scraper& s = scrapers_[index];
  bool keep = true;
  if (!s.out.empty()) {
    keep = Send(s);
    if (keep && s.answered) Watch(fd, POLLIN);
  } else if (events & (POLLIN | POLLHUP | POLLERR)) {
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
      keep = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    } else if (n == 0 || s.answered) {
      // The scraper is done; bytes after the head are not read, only drained.
      keep = n > 0;
    } else {
      s.in.append(chunk, static_cast<size_t>(
                             std::min(static_cast<size_t>(n), kMaxRequestHead - s.in.size())));
      const Route route = RouteRequest(s.in);
      if (route != Route::kWait) {
        Answer(s, route);
        keep = Send(s);
        if (keep && !s.answered) Watch(fd, POLLOUT);
      }
    }
  }
  if (!keep) Forget(index);
  UpdateTimer();
  return 0;
}

int Endpoint::OnTimer() {
  uint64_t expirations = 0;
  while (read(timer_fd_.get(), &expirations, sizeof expirations) > 0) {
  }
  const auto now = Clock::now();
  for (size_t i = scrapers_.size(); i-- > 0;) {
    if (scrapers_[i].deadline > now) continue;
    if (!scrapers_[i].answered) ++Count().timed_out;
    Forget(i);
  }
  if (accept_paused_) {
    accept_paused_ = false;
    const auto on_listen = [this](int, uint32_t, const std::any&) { return OnListen(); };
    (void)atmi::TpExtAddPollerFd(listen_fd_.get(), POLLIN, {}, on_listen);
  }
  UpdateTimer();
  return 0;
}

void Endpoint::UpdateTimer() {
  const bool wanted = accept_paused_ || !scrapers_.empty();
  if (wanted == timer_armed_) return;
  itimerspec spec{};
  if (wanted) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kSweepEvery).count();
    spec.it_interval.tv_nsec = static_cast<long>(ns);
    spec.it_value = spec.it_interval;
  }
  if (timerfd_settime(timer_fd_.get(), 0, &spec, nullptr) == 0) timer_armed_ = wanted;
}

}  // namespace

int StartEndpoint() {
  const char* env = std::getenv("HEATREC_METRICS");
  if (!env || !*env) return 0;
  const std::string shown = posix::EscapeControls(env);
  ListenAddress at;
  std::string err;
  if (!ParseListenAddress(env, &at, &err)) {
    std::printf("HEATREC_METRICS=%s: %s\n", shown.c_str(), err.c_str());
    return -1;
  }
  auto endpoint = std::make_unique<Endpoint>();
  if (!endpoint->Open(at, &err)) {
    std::printf("Metrics endpoint %s: %s\n", shown.c_str(), posix::EscapeControls(err).c_str());
    return -1;
  }
  g_endpoint = std::move(endpoint);
  std::printf("Metrics at http://%s/metrics\n", shown.c_str());
  return 0;
}

void StopEndpoint() { g_endpoint.reset(); }

}  // namespace metrics
