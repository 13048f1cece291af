#include "calls/served_connection.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "calls/frame.hpp"

namespace kvt::calls {
namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Buffers that grew past this for one large frame are given back once empty,
// so a server's memory follows its current calls, not its largest one.
constexpr size_t kKeepBuffer = 1u << 20;

// Moves the input into a buffer of new_cap bytes (at least in_len); nothing
// changes unless the result is kOk.
ReadResult ResizeInput(ServedConnection& c, size_t new_cap, ConnectionMemory& mem, size_t* wanted) {
  size_t now_counted = new_cap + c.out.capacity();
  if (mem.held - c.counted + now_counted > mem.cap) {
    if (wanted) *wanted = now_counted;
    return ReadResult::kOverLimit;
  }
  // Not zero-filled: only bytes that arrive are ever written or read.
  std::unique_ptr<char[]> bigger(new (std::nothrow) char[new_cap]);
  if (!bigger) return ReadResult::kNoMemory;
  if (c.in_len) std::memcpy(bigger.get(), c.in.get(), c.in_len);
  c.in = std::move(bigger);
  c.in_cap = new_cap;
  Recount(c, mem);
  return ReadResult::kOk;
}

// Reads what the first bytes buffered hold, once.
void NoteFrame(ServedConnection& c) {
  c.waiting = Waiting::kNothing;
  c.frame_total = 0;
  size_t total = 0;
  switch (CheckRequestFrame(c.in.get(), c.in_len, &total)) {
    case FrameCheck::kIncomplete: c.frame_total = total; return;
    case FrameCheck::kBad:
      c.waiting = Waiting::kBad;
      c.bad = ParseResult::kBadHeader;
      return;
    case FrameCheck::kComplete: break;
  }
  c.frame_total = total;
  if (IsStatusQuery(c.in.get(), total)) {
    c.waiting = Waiting::kStatus;
    return;
  }
  c.bad = ParseRequestHead(c.in.get(), total, &c.head);
  c.waiting = c.bad == ParseResult::kOk ? Waiting::kRequest : Waiting::kBad;
}

}  // namespace

ReadResult ReadSome(ServedConnection& c, ConnectionMemory& mem, size_t* wanted) {
  if (c.in_len == c.in_cap) {
    size_t new_cap = kReadChunk;
    if (c.in_cap > 0) {
      // A full buffer that holds a whole frame waits for it to be served.
      if (c.waiting != Waiting::kNothing) return ReadResult::kOk;
      // Doubling keeps the copies few; the frame's own length bounds the growth.
      new_cap = std::min(c.in_cap * 2, c.frame_total);
    }
    ReadResult grown = ResizeInput(c, new_cap, mem, wanted);
    if (grown != ReadResult::kOk) return grown;
  }
  ssize_t n;
  do {
    n = recv(c.fd.get(), c.in.get() + c.in_len, c.in_cap - c.in_len, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    c.in_len += static_cast<size_t>(n);
    if (c.waiting == Waiting::kNothing) NoteFrame(c);
    return ReadResult::kOk;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? ReadResult::kOk : ReadResult::kEnded;
}

bool Flush(ServedConnection& c, ConnectionMemory& mem) {
  while (c.HasOutput()) {
    ssize_t n = send(c.fd.get(), c.out.data() + c.out_off, c.out.size() - c.out_off,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out_off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Recount(c, mem);
      return true;
    } else {
      return false;
    }
  }
  c.out.clear();
  c.out_off = 0;
  if (c.out.capacity() > kKeepBuffer) std::vector<char>().swap(c.out);
  Recount(c, mem);
  return true;
}

void ConsumeFrame(ServedConnection& c, ConnectionMemory& mem) {
  const size_t n = std::min(c.frame_total, c.in_len);
  std::memmove(c.in.get(), c.in.get() + n, c.in_len - n);
  c.in_len -= n;
  NoteFrame(c);
  if (c.in_len == 0 && c.in_cap > kKeepBuffer) {
    c.in.reset();
    c.in_cap = 0;
    Recount(c, mem);
  }
}

void Recount(ServedConnection& c, ConnectionMemory& mem) {
  size_t now_counted = c.in_cap + c.out.capacity();
  mem.held = mem.held - c.counted + now_counted;
  c.counted = now_counted;
}

void ReleaseBuffers(ServedConnection& c, ConnectionMemory& mem) {
  if (!c.Idle()) return;
  c.in.reset();
  c.in_cap = 0;
  std::vector<char>().swap(c.out);
  c.out_off = 0;
  Recount(c, mem);
}

void CloseConnection(ServedConnection& c, ConnectionMemory& mem) {
  c.fd.reset();
  c.closed = true;
  c.waiting = Waiting::kNothing;
  c.in.reset();
  c.in_cap = 0;
  c.in_len = 0;
  std::vector<char>().swap(c.out);
  c.out_off = 0;
  Recount(c, mem);
}

}  // namespace kvt::calls
