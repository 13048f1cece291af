#include "calls/status.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "calls/clock.hpp"
#include "calls/frame.hpp"
#include "calls/server_state.hpp"
#include "calls/tperrno.hpp"
#include "calls/trust.hpp"
#include "posix/unique_fd.hpp"

namespace kvt::calls {
namespace {

// A report longer than this is not believed.
constexpr size_t kMaxReport = 1u << 20;

std::string Number(uint64_t v) { return std::to_string(v); }

}  // namespace

std::string EscapeName(const std::string& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == '\\') {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void TakeStatusSnapshot(StatusSnapshot* out) {
  const ServerState& st = State();
  out->expired = st.expired;
  out->refused = st.refused;
  out->stats = st.stats;
  out->offered.resize(st.stats.size());
  for (size_t i = 0; i < st.stats.size(); ++i)
    out->offered[i] = st.listening && FindService(st.stats[i].name.c_str()) != nullptr;
}

std::string StatusReport(const StatusSnapshot& snapshot, uint64_t others, uint64_t waiting,
                         int64_t call_ms) {
  std::string out = "server " + std::to_string(getpid()) + " " + Number(others) + " " +
                    Number(waiting) + " " + Number(snapshot.expired) + " " +
                    Number(snapshot.refused);
  if (call_ms > 0) out += " " + Number(static_cast<uint64_t>(call_ms));
  out += "\n";
  for (size_t i = 0; i < snapshot.stats.size(); ++i) {
    const ServiceStats& s = snapshot.stats[i];
    out += "service " + std::string(snapshot.offered[i] ? "1" : "0") + " " + Number(s.calls) + " " +
           Number(s.failed) + " " + Number(s.errors) + " " + Number(s.passed_on) + " " +
           EscapeName(s.name) + "\n";
  }
  return out;
}

std::string StatusReport() {
  const ServerState& st = State();
  StatusSnapshot snapshot;
  TakeStatusSnapshot(&snapshot);
  return StatusReport(snapshot, st.connections > 0 ? st.connections - 1 : 0, st.waiting, 0);
}

void AppendStatusAnswer(const std::string& report, std::vector<char>* out) {
  const size_t at = out->size();
  out->resize(at + kReplyHeaderSize + report.size());
  EncodeReplyHead(out->data() + at, ReplyHead{kStatusReport, 0, 0}, report.size());
  std::memcpy(out->data() + at + kReplyHeaderSize, report.data(), report.size());
}

bool ParseStatusReport(const std::string& text, ServerReport* out) {
  *out = ServerReport{};
  std::istringstream lines(text);
  std::string line;
  bool have_server = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "server") {
      long long pid = 0;
      if (!(fields >> pid >> out->connections >> out->waiting >> out->expired >> out->refused) ||
          pid <= 0)
        return false;
      std::string in_call;
      if (fields >> in_call) {
        const char* end = in_call.data() + in_call.size();
        if (std::from_chars(in_call.data(), end, out->in_call_ms).ptr != end) return false;
      }
      out->pid = static_cast<pid_t>(pid);
      have_server = true;
    } else if (kind == "service") {
      ServiceReport s;
      int offered = 0;
      if (!(fields >> offered >> s.calls >> s.failed >> s.errors >> s.passed_on >> s.name))
        return false;
      s.offered = offered != 0;
      out->services.push_back(std::move(s));
    } else if (!kind.empty()) {
      return false;
    }
  }
  return have_server;
}

StatusAnswer QueryStatus(const std::string& socket_path, int64_t limit_ms, ServerReport* report,
                         std::string* detail) {
  const int64_t deadline = MonotonicMs() + limit_ms;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) {
    *detail = "path too long: " + socket_path;
    return StatusAnswer::kFailed;
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  posix::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    *detail = std::strerror(errno);
    return StatusAnswer::kFailed;
  }
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    if (e == EAGAIN) return StatusAnswer::kBusy;  // its backlog is full
    if (e == ECONNREFUSED || e == ENOENT) return StatusAnswer::kGone;
    *detail = socket_path + ": " + std::strerror(e);
    return StatusAnswer::kFailed;
  }
  // Nothing is sent to a server of another user, as for a call.
  if (!CheckPeer(fd.get(), socket_path, detail)) return StatusAnswer::kRefused;
  char query[kStatusQuerySize];
  EncodeStatusQuery(query);
  if (send(fd.get(), query, sizeof query, MSG_NOSIGNAL | MSG_DONTWAIT) !=
      static_cast<ssize_t>(sizeof query)) {
    if (errno == EPIPE || errno == ECONNRESET) return StatusAnswer::kGone;
    *detail = socket_path + ": " + std::strerror(errno);
    return StatusAnswer::kFailed;
  }
  std::string in;
  size_t total = 0;
  for (;;) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return StatusAnswer::kBusy;
    pollfd p{fd.get(), POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno != EINTR) {
      *detail = std::strerror(errno);
      return StatusAnswer::kFailed;
    }
    if (n <= 0) continue;
    char chunk[16384];
    const ssize_t got = recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return StatusAnswer::kGone;
    }
    // A server that stops with our query unread closes without a word.
    if (got == 0) return in.empty() ? StatusAnswer::kStopping : StatusAnswer::kGone;
    in.append(chunk, static_cast<size_t>(got));
    const FrameCheck check = CheckReplyFrame(in.data(), in.size(), &total);
    if (check == FrameCheck::kBad || (in.size() >= 8 && total > kMaxReport)) {
      *detail = socket_path + ": not a status answer";
      return StatusAnswer::kFailed;
    }
    if (check == FrameCheck::kComplete) break;
  }
  const ReplyHead head = DecodeReplyHead(in.data());
  if (head.status == kStatusNotExecuted) return StatusAnswer::kStopping;
  if (head.status != kStatusReport ||
      !ParseStatusReport(in.substr(kReplyHeaderSize, total - kReplyHeaderSize), report)) {
    *detail = socket_path + ": not a status answer";
    return StatusAnswer::kFailed;
  }
  return StatusAnswer::kAnswered;
}

}  // namespace kvt::calls

using namespace kvt::calls;

extern "C" int tpext_stats(KVT_SRVSTATS* srv, KVT_SVCSTATS* svcs, int max) {
  if (max < 0 || (!svcs && max > 0)) return Fail(TPEINVAL);
  const ServerState& st = State();
  if (srv) *srv = KVT_SRVSTATS{st.connections, st.waiting, st.expired, st.refused};
  int i = 0;
  for (const ServiceStats& s : st.stats) {
    if (i < max) {
      KVT_SVCSTATS& out = svcs[i];
      std::memset(&out, 0, sizeof out);
      std::snprintf(out.name, sizeof out.name, "%s", s.name.c_str());
      out.offered = st.listening && FindService(s.name.c_str()) != nullptr;
      out.calls = s.calls;
      out.failed = s.failed;
      out.errors = s.errors;
      out.passed_on = s.passed_on;
    }
    ++i;
  }
  return i;
}
