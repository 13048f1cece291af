#include "alloc.hpp"

#include <cstdlib>
#include <cstring>

#include "buffer.hpp"
#include "live_buffers.hpp"

namespace kvt::ubf {
namespace {

// Frees a buffer already taken out of the live set. The header is cleared
// first, with a store the optimiser must keep (a plain one before free is dead
// to it), so that a stale handle handed to the B* calls reads as "no buffer"
// for as long as the memory is not reused. Safety against a second release
// comes from the live set alone.
void Dispose(char* ptr) {
  explicit_bzero(ptr, kHeaderSize);
  std::free(ptr);
}

}  // namespace

bool ValidBufferSize(long size) {
  return size >= 0 && static_cast<unsigned long>(size) <= kMaxBufferSize;
}

char* NewBuffer(size_t size) {
  if (size < kMinAlloc) size = kMinAlloc;
  char* p = static_cast<char*>(std::malloc(size));
  if (p == nullptr) return nullptr;
  if (!AddLive(p)) {
    std::free(p);
    return nullptr;
  }
  WriteHeader(p, Header{static_cast<uint32_t>(size), kHeaderSize, FreshGen()});
  return p;
}

AllocStatus AllocBuffer(long size, char** out) {
  if (!ValidBufferSize(size)) return AllocStatus::kInvalid;
  char* p = NewBuffer(static_cast<size_t>(size));
  if (p == nullptr) return AllocStatus::kNoMemory;
  *out = p;
  return AllocStatus::kOk;
}

AllocStatus ResizeBuffer(char* ptr, long size, char** out) {
  Header h;
  // Liveness first: the memory of a stale pointer must not even be read.
  if (!IsLive(ptr) || !ReadHeader(ptr, &h) || !ValidBufferSize(size)) return AllocStatus::kInvalid;
  size_t new_size = static_cast<size_t>(size) < kMinAlloc ? kMinAlloc : static_cast<size_t>(size);
  if (new_size < h.used) return AllocStatus::kInvalid;
  // A new block rather than realloc: the old one stays whole until the copy is made.
  char* p = NewBuffer(new_size);
  if (p == nullptr) return AllocStatus::kNoMemory;
  std::memcpy(p, ptr, h.used);
  h.total = static_cast<uint32_t>(new_size);
  WriteHeader(p, h);
  if (RemoveLive(ptr)) Dispose(ptr);
  *out = p;
  return AllocStatus::kOk;
}

bool FreeBuffer(char* ptr) {
  if (ptr == nullptr || !RemoveLive(ptr)) return false;
  Dispose(ptr);
  return true;
}

}  // namespace kvt::ubf
