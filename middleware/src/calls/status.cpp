/*
 * Turns a server's counters into a text report, frames it as a reply, and on the asking side
 * connects, sends a query, collects the reply and parses the text back. Writer and parser share no
 * table of fields, so a change to a record in StatusReport needs the same change in
 * ParseStatusReport. The target text is shared between threads and is touched only under its
 * mutex. Names stay escaped after parsing, but tpext_stats hands them out as they are.
 */
#include "calls/status.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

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
// Counted before escaping; a target of 1024 bytes that all need escaping takes 3072 in the report.
constexpr size_t kMaxTarget = 1024;

// From the process's start, as near as static initialisation comes.
const int64_t g_started_ms = MonotonicMs();

// Set by the server program from any thread, read by whichever thread answers.
std::mutex g_target_mutex;
std::string g_target;

std::string Number(uint64_t v) { return std::to_string(v); }

// The fields of a report line, split at each single space; an empty field
// (two spaces, a space at either end) makes it no line of a report.
bool SplitFields(std::string_view line, std::vector<std::string_view>* fields) {
  // The views point into the text behind line, so they are good only while that text lives. On
  // true there is at least one field, which lets the parser look at f[0] unchecked.
  fields->clear();
  for (;;) {
    const size_t space = line.find(' ');
    const std::string_view field = line.substr(0, space);
    if (field.empty()) return false;
    fields->push_back(field);
    if (space == std::string_view::npos) return true;
    line.remove_prefix(space + 1);
  }
}

// The whole field must be digits that fit: "12x" stops at the x, and "-1" or a value past 64 bits
// fails in from_chars. After a failure *out may still have been written, as with the 12 of "12x".
bool ReadNumber(std::string_view field, uint64_t* out) {
  const char* end = field.data() + field.size();
  const auto [ptr, ec] = std::from_chars(field.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

std::string EscapeName(const std::string& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte such as 0xc3 gives the index 12 for its high half and not a negative
  // one. The name "a b" becomes "a\20b".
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

bool IsEscapedName(const std::string& text) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f) return false;
    if (c == '\\') {
      // Both digits must lie within the text: in "a\20" the backslash is at 1 and 1 + 2 is below
      // the size 4, while "a\2" has size 3 and is refused.
      if (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2])) return false;
      i += 2;
    }
  }
  return !text.empty();
}

void TakeStatusSnapshot(StatusSnapshot* out) {
  const ServerState& st = State();
  out->expired = st.expired;
  out->refused = st.refused;
  out->stats = st.stats;
  // StatusReport walks stats and offered with one index, so the two must have the same length.
  out->offered.resize(st.stats.size());
  for (size_t i = 0; i < st.stats.size(); ++i)
    out->offered[i] = st.listening && FindService(st.stats[i].name.c_str()) != nullptr;
}

std::string StatusReport(const StatusSnapshot& snapshot, uint64_t others, uint64_t waiting,
                         int64_t call_ms) {
  std::string out = "server " + std::to_string(getpid()) + " " + Number(others) + " " +
                    Number(waiting) + " " + Number(snapshot.expired) + " " +
                    Number(snapshot.refused);
  // Left out at 0, so the line has six fields and the parser leaves in_call_ms at 0.
  if (call_ms > 0) out += " " + Number(static_cast<uint64_t>(call_ms));
  out += "\nabout " + Number(static_cast<uint64_t>(MonotonicMs() - g_started_ms)) + " " +
         EscapeName(KVT_VERSION);
  {
    const std::lock_guard<std::mutex> lock(g_target_mutex);
    // An empty target is left out with its space, since a space at the line's end would make
    // SplitFields refuse the line.
    if (!g_target.empty()) out += " " + EscapeName(g_target);
  }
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
  // The asker's own connection is taken off; the test keeps a count of 0 from going below zero.
  return StatusReport(snapshot, st.connections > 0 ? st.connections - 1 : 0, st.waiting, 0);
}

void AppendStatusAnswer(const std::string& report, std::vector<char>* out) {
  // Kept as an offset because resize may move the bytes that are already in out.
  const size_t at = out->size();
  out->resize(at + kReplyHeaderSize + report.size());
  EncodeReplyHead(out->data() + at, ReplyHead{kStatusReport, 0, 0}, report.size());
  std::memcpy(out->data() + at + kReplyHeaderSize, report.data(), report.size());
}

// Fields are stored as they are read, so after false *out may be partly filled. Lines may come in
// any order, and the about line may be missing.
bool ParseStatusReport(const std::string& text, ServerReport* out) {
  *out = ServerReport{};
  // The loop relies on this final newline. Without it find would give npos, npos + 1 wraps to 0,
  // and a last service line would be read again without end.
  if (text.empty() || text.back() != '\n') return false;
  std::string_view rest = text;
  std::vector<std::string_view> f;
  bool have_server = false, have_about = false;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (!SplitFields(line, &f)) return false;
    // A second server line fails this test, matches no other branch and ends in the refusal below.
    if (f[0] == "server" && !have_server && (f.size() == 6 || f.size() == 7)) {
      uint64_t pid = 0;
      if (!ReadNumber(f[1], &pid) || pid == 0 || pid > INT32_MAX ||
          !ReadNumber(f[2], &out->connections) || !ReadNumber(f[3], &out->waiting) ||
          !ReadNumber(f[4], &out->expired) || !ReadNumber(f[5], &out->refused) ||
          (f.size() == 7 && !ReadNumber(f[6], &out->in_call_ms)))
        return false;
      out->pid = static_cast<pid_t>(pid);
      have_server = true;
    } else if (f[0] == "about" && !have_about && (f.size() == 3 || f.size() == 4)) {
      out->version = std::string(f[2]);
      if (f.size() == 4) out->target = std::string(f[3]);
      if (!ReadNumber(f[1], &out->uptime_ms) || !IsEscapedName(out->version) ||
          (f.size() == 4 && !IsEscapedName(out->target)))
        return false;
      have_about = true;
    } else if (f[0] == "service" && f.size() == 7) {
      ServiceReport s;
      uint64_t offered = 0;
      s.name = std::string(f[6]);
      if (!ReadNumber(f[1], &offered) || offered > 1 || !ReadNumber(f[2], &s.calls) ||
          !ReadNumber(f[3], &s.failed) || !ReadNumber(f[4], &s.errors) ||
          !ReadNumber(f[5], &s.passed_on) || !IsEscapedName(s.name))
        return false;
      s.offered = offered == 1;
      out->services.push_back(std::move(s));
    } else {
      return false;
    }
  }
  return have_server;
}

StatusAnswer QueryStatus(const std::string& socket_path, int64_t limit_ms, ServerReport* report,
                         std::string* detail) {
  // One deadline for the whole exchange: with a limit of 500 ms and 180 gone, the next poll waits
  // at most 320.
  const int64_t deadline = MonotonicMs() + limit_ms;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, which leaves room for the closing zero that the cleared addr
  // supplies.
  if (socket_path.size() >= sizeof addr.sun_path) {
    *detail = "path too long: " + socket_path;
    return StatusAnswer::kFailed;
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  // Non-blocking, so that connect reports a full backlog as EAGAIN instead of waiting past the
  // limit.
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
  // With MSG_NOSIGNAL a server that has already closed shows up as EPIPE, where SIGPIPE would by
  // default end this process.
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
    // After a timeout or a signal the loop goes back to the deadline, which decides whether to
    // wait again.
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
    // The limit covers the whole frame, header included, and is tested on the announced length, so
    // an oversized report is dropped before it is collected.
    if (check == FrameCheck::kBad || (in.size() >= 8 && total > kMaxReport)) {
      *detail = socket_path + ": not a status answer";
      return StatusAnswer::kFailed;
    }
    if (check == FrameCheck::kComplete) break;
  }
  const ReplyHead head = DecodeReplyHead(in.data());
  if (head.status == kStatusNotExecuted) return StatusAnswer::kStopping;
  // Bytes received beyond total are not part of the frame and are ignored.
  if (head.status != kStatusReport ||
      !ParseStatusReport(in.substr(kReplyHeaderSize, total - kReplyHeaderSize), report)) {
    *detail = socket_path + ": not a status answer";
    return StatusAnswer::kFailed;
  }
  return StatusAnswer::kAnswered;
}

}  // namespace kvt::calls

using namespace kvt::calls;

extern "C" int tpext_settarget(const char* target) {
  // Null counts as an empty text, and either one clears the target.
  const std::string_view text = target ? target : "";
  if (text.size() > kMaxTarget) return Fail(TPEINVAL);
  const std::lock_guard<std::mutex> lock(g_target_mutex);
  g_target = std::string(text);
  return 0;
}

// Returns the number of services known, not of entries filled: with 5 services and a max of 2, two
// are written and 5 comes back. A null svcs with max 0 thus asks for the size needed.
extern "C" int tpext_stats(KVT_SRVSTATS* srv, KVT_SVCSTATS* svcs, int max) {
  if (max < 0 || (!svcs && max > 0)) return Fail(TPEINVAL);
  const ServerState& st = State();
  if (srv) *srv = KVT_SRVSTATS{st.connections, st.waiting, st.expired, st.refused};
  int i = 0;
  for (const ServiceStats& s : st.stats) {
    if (i < max) {
      KVT_SVCSTATS& out = svcs[i];
      std::memset(&out, 0, sizeof out);
      // A name too long for the field is cut to fit and still ends in a zero.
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
