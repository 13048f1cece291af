// tpalloc, tprealloc and tpfree for buffers of type "UBF".
#include "alloc.hpp"

#include <cstdlib>
#include <cstring>

#include "buffer.hpp"
#include "kvt/atmi.h"
#include "live_buffers.hpp"

// tperrno belongs to the server and client half. The reference is weak so that
// programs using buffers alone link without it; any program that can read
// tperrno links its definition, and then these calls set it.
extern "C" int* _kvt_tperrno_addr(void) __attribute__((weak));
// The server half tracks the request buffer of the call in progress and must
// learn when a service moves or frees it; weak for the same reason as above.
extern "C" void kvt_atmi_buffer_moved(char* from, char* to) __attribute__((weak));
extern "C" void kvt_atmi_buffer_freed(char* ptr) __attribute__((weak));

namespace {

void SetTperrno(int err) {
  if (_kvt_tperrno_addr != nullptr) *_kvt_tperrno_addr() = err;
}

// Frees a buffer already taken out of the live set. The header is cleared
// first, with a store the optimiser must keep (a plain one before free is dead
// to it), so that a stale handle handed to the B* calls reads as "no buffer"
// for as long as the memory is not reused. Safety against a second release
// comes from the live set alone.
void Dispose(char* ptr) {
  explicit_bzero(ptr, kvt::ubf::kHeaderSize);
  std::free(ptr);
}

}  // namespace

namespace kvt::ubf {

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

}  // namespace kvt::ubf

using namespace kvt::ubf;

extern "C" char* tpalloc(const char* type, const char* subtype, long size) {
  (void)subtype;
  if (type == nullptr || size < 0 || static_cast<unsigned long>(size) > kMaxBufferSize) {
    SetTperrno(TPEINVAL);
    return nullptr;
  }
  if (std::strcmp(type, "UBF") != 0) {
    SetTperrno(TPENOENT);
    return nullptr;
  }
  char* p = NewBuffer(static_cast<size_t>(size));
  if (p == nullptr) SetTperrno(TPEOS);
  return p;
}

extern "C" char* tprealloc(char* ptr, long size) {
  Header h;
  // Liveness first: the memory of a stale pointer must not even be read.
  if (!IsLive(ptr) || !ReadHeader(ptr, &h) || size < 0 ||
      static_cast<unsigned long>(size) > kMaxBufferSize) {
    SetTperrno(TPEINVAL);
    return nullptr;
  }
  size_t new_size = static_cast<size_t>(size) < kMinAlloc ? kMinAlloc : static_cast<size_t>(size);
  if (new_size < h.used) {
    SetTperrno(TPEINVAL);
    return nullptr;
  }
  // A new block rather than realloc, so the move can be reported while both
  // addresses are still valid.
  char* p = NewBuffer(new_size);
  if (p == nullptr) {
    SetTperrno(TPEOS);
    return nullptr;
  }
  std::memcpy(p, ptr, h.used);
  h.total = static_cast<uint32_t>(new_size);
  WriteHeader(p, h);
  if (kvt_atmi_buffer_moved != nullptr) kvt_atmi_buffer_moved(ptr, p);
  if (RemoveLive(ptr)) Dispose(ptr);
  return p;
}

extern "C" void tpfree(char* ptr) {
  // Anything but a live buffer of ours (never allocated here, freed already,
  // or moved by tprealloc) is left alone rather than handed to free.
  if (ptr == nullptr || !RemoveLive(ptr)) return;
  if (kvt_atmi_buffer_freed != nullptr) kvt_atmi_buffer_freed(ptr);
  Dispose(ptr);
}
