// Carrying buffers between processes: the used bytes as they stand.
#include "wire.h"

#include <algorithm>
#include <cstring>

#include "alloc.hpp"
#include "berror.hpp"
#include "buffer.hpp"
#include "live_buffers.hpp"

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

namespace {

// Whether the n bytes form a well-formed buffer; *h is their header. Berror is
// set when they do not.
bool CheckWire(const char* bytes, long n, Header* h) {
  if (bytes == nullptr || n < 0) return Fail(BEINVAL), false;
  if (static_cast<size_t>(n) < kHeaderSize || static_cast<unsigned long>(n) > kMaxBufferSize) {
    return Fail(BBADIMAGE), false;
  }
  if (!ReadHeader(bytes, h) || h->used != static_cast<uint32_t>(n)) {
    return Fail(BBADIMAGE), false;
  }
  Walker w(bytes, *h);
  Entry e;
  int rc;
  uint32_t prev = 0;
  while ((rc = w.Next(&e)) == 1) {
    if (static_cast<uint32_t>(e.id) < prev) return Fail(BBADIMAGE), false;
    prev = static_cast<uint32_t>(e.id);
  }
  if (rc < 0) return Fail(BBADIMAGE), false;
  return true;
}

}  // namespace

extern "C" char* kvt_ubf_from_wire(const char* bytes, long n) {
  Header h;
  if (!CheckWire(bytes, n, &h)) return nullptr;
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

extern "C" int kvt_ubf_from_wire_into(char* p_ub, const char* bytes, long n) {
  Header h;
  if (!CheckWire(bytes, n, &h)) return -1;
  Header mine;
  if (p_ub == nullptr || !IsLive(p_ub) || !ReadHeader(p_ub, &mine) ||
      mine.total < static_cast<uint32_t>(n))
    return 0;
  std::memcpy(p_ub + kHeaderSize, bytes + kHeaderSize, static_cast<size_t>(n) - kHeaderSize);
  // Laid out anew: a walk begun on the old contents must not go on in the new.
  WriteHeader(p_ub, Header{mine.total, h.used, FreshGen()});
  return 1;
}
