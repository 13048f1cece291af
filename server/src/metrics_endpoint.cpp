// The metrics endpoint, served on a thread of its own, so that a scrape is
// answered at once also while the serving thread waits in a call on a frozen
// database. The thread's duties: accept, read each request head up to a
// bound, answer it with the exposition (which reads the counters' atomics and
// the middleware's view as the serving thread last took it, never the
// middleware itself), and close what is done or past its time. Nothing here
// blocks but its one poll: every socket is non-blocking, at most kMaxScrapers
// connections are held (a new one takes the place of the oldest), and each
// has kScraperLimit from its accept to its close, after which it is closed
// whatever it was doing. A local process that opens connections, sends slowly
// or never reads its answer costs the server a few descriptors and no wait.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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
// How soon accepting resumes after the process ran out of descriptors.
constexpr auto kAcceptPause = 250ms;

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
  ~Endpoint() { Stop(); }

  bool Open(const ListenAddress& at, std::string* err);
  // Serves on a thread of its own until Stop.
  bool Start(std::string* err);
  void Stop();

 private:
  void Run();
  void OnListen();
  // False when the connection is done with (or broken).
  bool OnScraper(Scraper& s, short revents);
  void Answer(Scraper& s, Route route);
  bool Send(Scraper& s);

  posix::UniqueFd listen_fd_;
  posix::UniqueFd wake_read_;
  posix::UniqueFd wake_write_;
  std::thread thread_;
  Clock::time_point accept_paused_until_{};
  std::vector<Scraper> scrapers_;  // in the order they were accepted; the thread's own
};

std::unique_ptr<Endpoint> g_endpoint;

bool Endpoint::Open(const ListenAddress& at, std::string* err) {
  listen_fd_.reset(socket(at.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int pipe_fds[2];
  if (!listen_fd_ || pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    *err = std::strerror(errno);
    return false;
  }
  wake_read_.reset(pipe_fds[0]);
  wake_write_.reset(pipe_fds[1]);
  const int on = 1;
  setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listen_fd_.get(), reinterpret_cast<const sockaddr*>(&at.addr), at.len) != 0 ||
      listen(listen_fd_.get(), static_cast<int>(kMaxScrapers)) != 0) {
    *err = std::strerror(errno);
    return false;
  }
  return true;
}

bool Endpoint::Start(std::string* err) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    *err = e.what();
    return false;
  }
  return true;
}

void Endpoint::Stop() {
  if (thread_.joinable()) {
    const char c = 0;
    ssize_t ignored = write(wake_write_.get(), &c, 1);
    (void)ignored;
    thread_.join();
  }
  scrapers_.clear();
}

void Endpoint::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = Clock::now();
    const bool accepting = now >= accept_paused_until_;
    fds.clear();
    fds.push_back(pollfd{wake_read_.get(), POLLIN, 0});
    fds.push_back(pollfd{accepting ? listen_fd_.get() : -1, POLLIN, 0});
    Clock::time_point wake = accepting ? Clock::time_point::max() : accept_paused_until_;
    for (const Scraper& s : scrapers_) {
      fds.push_back(pollfd{s.fd.get(), static_cast<short>(s.out.empty() ? POLLIN : POLLOUT), 0});
      wake = std::min(wake, s.deadline);
    }
    int timeout = -1;
    if (wake != Clock::time_point::max()) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    // The scrapers first, by their place in this round; then new ones.
    std::vector<bool> keep(scrapers_.size(), true);
    for (size_t i = 0; i < scrapers_.size(); ++i) {
      if (fds[i + 2].revents) keep[i] = OnScraper(scrapers_[i], fds[i + 2].revents);
    }
    const auto after = Clock::now();
    for (size_t i = scrapers_.size(); i-- > 0;) {
      if (keep[i] && scrapers_[i].deadline > after) continue;
      if (keep[i] && !scrapers_[i].answered) ++Count().timed_out;
      scrapers_.erase(scrapers_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[1].revents) OnListen();
  }
}

void Endpoint::OnListen() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    posix::UniqueFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The waiting connection stays in the backlog and the listening socket
        // stays readable: stop watching it for a while rather than spin.
        accept_paused_until_ = Clock::now() + kAcceptPause;
      }
      return;
    }
    if (scrapers_.size() >= kMaxScrapers) {
      ++Count().shed;
      scrapers_.erase(scrapers_.begin());
    }
    Scraper s;
    s.fd = std::move(fd);
    s.deadline = Clock::now() + kScraperLimit;
    scrapers_.push_back(std::move(s));
  }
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

bool Endpoint::OnScraper(Scraper& s, short revents) {
  if (!s.out.empty()) return Send(s);
  if (!(revents & (POLLIN | POLLHUP | POLLERR))) return true;
  char chunk[4096];
  const ssize_t n = recv(s.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  // The scraper is done; bytes after the head are not read, only drained.
  if (n == 0 || s.answered) return n > 0;
  s.in.append(chunk,
              static_cast<size_t>(std::min(static_cast<size_t>(n), kMaxRequestHead - s.in.size())));
  const Route route = RouteRequest(s.in);
  if (route == Route::kWait) return true;
  Answer(s, route);
  return Send(s);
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
  if (!endpoint->Open(at, &err) || !endpoint->Start(&err)) {
    std::printf("Metrics endpoint %s: %s\n", shown.c_str(), posix::EscapeControls(err).c_str());
    return -1;
  }
  g_endpoint = std::move(endpoint);
  std::printf("Metrics at http://%s/metrics\n", shown.c_str());
  return 0;
}

void StopEndpoint() { g_endpoint.reset(); }

}  // namespace metrics
