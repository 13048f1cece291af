// The sizes of the call protocol's frames, for the peers that must move as
// many bytes as a call does. They follow the frame layout that the middleware
// documents (a request: a 28-byte header, an 8-byte deadline when the call has
// a time limit, the service name, the client id, the buffer's used bytes; a
// reply: a 24-byte header and the buffer), kept here so that the benchmarks
// need nothing but the public headers.
#pragma once

#include <cstddef>

namespace bench {

inline constexpr size_t kRequestHeaderBytes = 28;
inline constexpr size_t kDeadlineBytes = 8;
inline constexpr size_t kReplyHeaderBytes = 24;

// A request of a call with a time limit, as tpcall sends it.
inline size_t RequestFrameBytes(size_t service_len, size_t client_id_len, size_t buffer_used) {
  return kRequestHeaderBytes + kDeadlineBytes + service_len + client_id_len + buffer_used;
}

inline size_t ReplyFrameBytes(size_t buffer_used) { return kReplyHeaderBytes + buffer_used; }

}  // namespace bench
