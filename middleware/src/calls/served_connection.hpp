// A server's client connections: the bytes of requests not yet served and of
// replies not yet sent, moved without blocking, and the memory that all the
// connections' buffers hold together, which has a cap.
//
// A request's buffer grows as its bytes arrive, never by what its header
// announces, so a peer pins only memory it has really sent, and only up to the cap.
//
// A connection is used by one thread at a time: whichever drives the server's
// connections then (request_server.hpp), under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "calls/frame.hpp"
#include "posix/unique_fd.hpp"

namespace kvt::calls {

// The bytes held by every connection's buffers, and their cap.
struct ConnectionMemory {
  size_t held = 0;
  size_t cap = 0;
};

// What the first bytes buffered on a connection hold. Read once, as the bytes
// arrive or a frame before them is consumed, so that no later step reads the
// header again.
enum class Waiting {
  kNothing,  // no whole frame yet
  kStatus,   // a status query
  kRequest,  // a request whose header is good (head)
  kBad,      // a frame that breaks the protocol (bad says how)
};

// A client's connection as its server holds it.
struct ServedConnection {
  posix::UniqueFd fd;
  bool closed = false;
  int64_t last_active_ms = 0;  // when bytes last moved either way (coarse monotonic clock)

  std::unique_ptr<char[]> in;
  size_t in_cap = 0;
  size_t in_len = 0;
  std::vector<char> out;
  size_t out_off = 0;
  size_t counted = 0;  // what this connection adds to ConnectionMemory::held

  Waiting waiting = Waiting::kNothing;
  size_t frame_total = 0;  // the first frame's length, once its header tells it
  RequestHead head{};      // of the request waiting
  ParseResult bad = ParseResult::kOk;

  bool HasOutput() const { return out_off < out.size(); }
  // Nothing buffered either way: the connection waits for its client.
  bool Idle() const { return in_len == 0 && !HasOutput(); }
  // A whole request frame (or a bad one) is buffered and no reply is pending,
  // so the connection waits for the server.
  bool HasWholeFrame() const { return !closed && !HasOutput() && waiting != Waiting::kNothing; }
};

enum class ReadResult {
  kOk,         // bytes arrived, or none yet
  kEnded,      // the stream ended or broke
  kOverLimit,  // the request needs more memory than the cap leaves
  kNoMemory,   // the allocator refused
};

// Reads what has arrived, growing the input buffer only as far as the bytes
// that came and the frame they belong to need. On kOverLimit, *wanted is what
// the connection would hold in all.
ReadResult ReadSome(ServedConnection& c, ConnectionMemory& mem, size_t* wanted = nullptr);

// Sends what is pending without blocking; false when the connection broke.
bool Flush(ServedConnection& c, ConnectionMemory& mem);

// Drops the first frame (served, answered or passed on), and reads what follows it.
void ConsumeFrame(ServedConnection& c, ConnectionMemory& mem);

// Brings ConnectionMemory::held up to date after c.out grew.
void Recount(ServedConnection& c, ConnectionMemory& mem);

// Gives back the buffers of a connection that holds nothing; they are made
// again when bytes next arrive.
void ReleaseBuffers(ServedConnection& c, ConnectionMemory& mem);

void CloseConnection(ServedConnection& c, ConnectionMemory& mem);

}  // namespace kvt::calls
