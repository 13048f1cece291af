// Carrying buffers between processes: the used bytes as they stand.
#include "wire.h"

#include <algorithm>
#include <cstring>

#include "alloc.hpp"
#include "berror.hpp"
#include "buffer.hpp"

using namespace kvt::ubf;

namespace {

// Room a received buffer gets beyond its used bytes at most, whatever size the
// sender's header claims, so that a hostile header cannot make us allocate much.
constexpr size_t kMaxExtraRoom = 64 * 1024;

}  // namespace

extern "C" long kvt_ubf_wire_size(const char* p_ub) {
  Header h;
  return ReadHeader(p_ub, &h) ? static_cast<long>(h.used) : -1;
}

extern "C" char* kvt_ubf_from_wire(const char* bytes, long n) {
  if (bytes == nullptr || n < 0) return Fail(BEINVAL), nullptr;
  if (static_cast<size_t>(n) < kHeaderSize || static_cast<unsigned long>(n) > kMaxBufferSize) {
    return Fail(BBADIMAGE), nullptr;
  }
  Header h;
  if (!ReadHeader(bytes, &h) || h.used != static_cast<uint32_t>(n)) {
    return Fail(BBADIMAGE), nullptr;
  }
  Walker w(bytes, h);
  Entry e;
  int rc;
  uint32_t prev = 0;
  while ((rc = w.Next(&e)) == 1) {
    if (static_cast<uint32_t>(e.id) < prev) return Fail(BBADIMAGE), nullptr;
    prev = static_cast<uint32_t>(e.id);
  }
  if (rc < 0) return Fail(BBADIMAGE), nullptr;
  size_t room = std::max(static_cast<size_t>(n), std::min(static_cast<size_t>(h.total),
                                                          static_cast<size_t>(n) + kMaxExtraRoom));
  char* p = NewBuffer(room);
  if (p == nullptr) return Fail(BMALLOC), nullptr;
  h.total = Load32(p + 4);  // NewBuffer may have rounded it up
  h.gen = Load32(p + 12);
  std::memcpy(p + kHeaderSize, bytes + kHeaderSize, static_cast<size_t>(n) - kHeaderSize);
  WriteHeader(p, h);
  return p;
}
