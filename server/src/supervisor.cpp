// The notify protocol: one datagram per message to the socket named by
// NOTIFY_SOCKET, "NAME=VALUE" lines, from the process the supervisor started.
#include "supervisor.hpp"

#include <poll.h>
#include <stddef.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "atmi/atmisrv.hpp"
#include "posix/unique_fd.hpp"

namespace supervisor {
namespace {

using Clock = std::chrono::steady_clock;

// What the failover may ask the database within a failed call (failover.cpp).
constexpr std::chrono::seconds kFailoverQuestion{2};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

std::atomic<int64_t> g_turned_ms{0};
std::atomic<int64_t> g_call_since_ms{0};
std::atomic<bool> g_stopping{false};

// Set before the pinger thread starts and cleared only after it is joined, so the pinger reads it
// without a lock.
std::string g_socket;  // NOTIFY_SOCKET as the process found it; empty: none
posix::UniqueFd g_ready_fd;

struct Pinger {
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};
std::unique_ptr<Pinger> g_pinger;

void Ping(Pinger& p, std::chrono::microseconds period, int64_t bound_ms) {
  // A period of 20 s pings every 5 s. The floor of 1 ms keeps a period under 4 us, whose quarter
  // is 0, from making the loop spin.
  const auto every = std::max<std::chrono::microseconds>(period / 4, std::chrono::milliseconds(1));
  std::unique_lock lock(p.mu);
  while (!p.done) {
    // Once g_stopping is set the pings go on whatever the stamps say, as the loop may turn no
    // more.
    if (g_stopping.load() || Healthy(NowMs(), g_turned_ms.load(), g_call_since_ms.load(), bound_ms))
      (void)SendNotify(g_socket, "WATCHDOG=1");
    // Gives up mu while it waits, which lets EndSupervision set done and cut the wait short.
    p.cv.wait_for(lock, every, [&p] { return p.done; });
  }
}

// The eventfd is never read and would stay ready on every turn, so it leaves the poller here,
// before it is closed; READY=1 thus goes out once.
int OnFirstTurn(int fd) {
  (void)atmi::TpExtDelPollerFd(fd);
  g_ready_fd.reset();
  LoopTurned();
  (void)SendNotify(g_socket, "READY=1");
  return 0;
}

}  // namespace

bool SendNotify(std::string_view socket_address, std::string_view message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t n = socket_address.size();
  const bool abstract = n > 1 && socket_address[0] == '@';
  // A path needs room for its NUL; an abstract name begins with a NUL byte in
  // place of the "@" and is exactly as long as given.
  if (!abstract && (n < 2 || socket_address[0] != '/' || n >= sizeof addr.sun_path)) return false;
  if (abstract && n > sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket_address.data(), n);
  if (abstract) addr.sun_path[0] = '\0';
  // The length counts the closing NUL of a path but none for an abstract name, where a further
  // byte would be part of the name: "/run/n" adds 7 bytes to the offset, "@run/n" adds 6.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (abstract ? 0 : 1));
  posix::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(&addr),
                len) == static_cast<ssize_t>(message.size());
}

bool Healthy(int64_t now_ms, int64_t turned_ms, int64_t call_since_ms, int64_t call_bound_ms) {
  // A running call is judged by its own bound alone, however old the last turn is: begun at 5000
  // with a bound of 16000, it is healthy up to and including 21000.
  if (call_since_ms != 0) return now_ms - call_since_ms <= call_bound_ms;
  return now_ms - turned_ms <= std::chrono::milliseconds(kLoopStall).count();
}

std::chrono::milliseconds CallBound(const db::ConnectionSettings& settings,
                                    std::chrono::milliseconds caller_wait) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const nanoseconds parts[] = {settings.dial_timeout, settings.write_timeout,
                               settings.read_timeout};
  milliseconds insert{0};
  for (const nanoseconds part : parts) {
    // One part without a limit leaves the whole insert without one, so the sum so far is dropped
    // for caller_wait. Dial 5 s, write 3 s, read 3 s and settle 3 s give 11 + 3 + 2 = 16 s; with
    // read at 0 and a caller wait of 60 s it is 60 + 3 + 2 = 65 s.
    if (part <= nanoseconds::zero()) {
      insert = caller_wait;
      break;
    }
    insert += duration_cast<milliseconds>(part);
  }
  const auto settle =
      std::max(duration_cast<milliseconds>(settings.settle_timeout), milliseconds{0});
  return insert + settle + kFailoverQuestion;
}

std::chrono::milliseconds CallerWait() {
  const char* env = std::getenv("KVT_CALLTIMEOUT");
  char* end = nullptr;
  const long secs = env && *env ? std::strtol(env, &end, 10) : 0;
  // `end` is still null when strtol did not run, so the tests for an unset or empty variable must
  // come before *end. "90" gives 90 s; "90s", "0", "-5" and "1000001" give 60 s.
  if (!env || !*env || *end != '\0' || secs <= 0 || secs > 1000000) return std::chrono::seconds(60);
  return std::chrono::seconds(secs);
}

int StartSupervision(std::chrono::milliseconds call_bound) {
  const char* socket_env = std::getenv("NOTIFY_SOCKET");
  if (!socket_env || !*socket_env) return 0;
  g_socket = socket_env;
  g_stopping = false;
  // Without this first stamp Healthy would measure the stall from 0, and the pinger could take a
  // server that is still starting for a stuck one.
  LoopTurned();
  // The first turn of the loop comes after the server main has published what
  // Init advertised: an event ready at once marks it.
  g_ready_fd.reset(eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!g_ready_fd) {
    std::printf("Cannot tell the supervisor when ready: %s\n", std::strerror(errno));
    return -1;
  }
  const auto on_ready = [](int fd, uint32_t, const std::any&) { return OnFirstTurn(fd); };
  if (atmi::ATMIError e = atmi::TpExtAddPollerFd(g_ready_fd.get(), POLLIN, {}, on_ready)) {
    std::printf("%s\n", e.Error().c_str());
    return -1;
  }
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  if (!usec || !*usec) return 0;
  if (pid && *pid && std::strtoll(pid, nullptr, 10) != static_cast<long long>(getpid())) return 0;
  char* end = nullptr;
  const long long period = std::strtoll(usec, &end, 10);
  if (*end != '\0' || period <= 0) return 0;
  g_pinger = std::make_unique<Pinger>();
  try {
    g_pinger->thread = std::thread(Ping, std::ref(*g_pinger), std::chrono::microseconds(period),
                                   static_cast<int64_t>(call_bound.count()));
  } catch (const std::system_error& e) {
    // EndSupervision joins the pinger it finds, and joining a thread that never started throws.
    g_pinger.reset();
    std::printf("Cannot start the watchdog's pings: %s\n", e.what());
    return -1;
  }
  return 0;
}

void Stopping() {
  if (g_socket.empty()) return;
  g_stopping = true;
  (void)SendNotify(g_socket, "STOPPING=1");
}

void EndSupervision() {
  if (g_ready_fd) {
    (void)atmi::TpExtDelPollerFd(g_ready_fd.get());
    g_ready_fd.reset();
  }
  if (g_pinger) {
    {
      // The lock is released before the join: the pinger needs mu to come out of its wait and see
      // done.
      std::lock_guard lock(g_pinger->mu);
      g_pinger->done = true;
    }
    g_pinger->cv.notify_all();
    g_pinger->thread.join();
    g_pinger.reset();
  }
  g_socket.clear();
}

void LoopTurned() { g_turned_ms.store(NowMs(), std::memory_order_relaxed); }

void CallStarted() { g_call_since_ms.store(NowMs(), std::memory_order_relaxed); }

// The end of a call counts as a turn: after a call of 12 s the last stamp could be older than
// kLoopStall, and the server would look stuck until the loop came round.
void CallEnded() {
  const int64_t now = NowMs();
  g_turned_ms.store(now, std::memory_order_relaxed);
  g_call_since_ms.store(0, std::memory_order_relaxed);
}

}  // namespace supervisor
