// tpalloc, tprealloc and tpfree for buffers of type "UBF".
#include "alloc.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "alloc_observer.hpp"
#include "buffer.hpp"
#include "kvt/calls.h"
#include "live_buffers.hpp"

namespace {

// Constant-initialised, so that a registration made while the program's
// statics are set up finds them ready whatever the order.
constinit std::atomic<kvt::ubf::AllocErrorReporter> g_reporter{nullptr};
constinit std::atomic<const kvt::ubf::BufferObserver*> g_observer{nullptr};

void SetTperrno(int err) {
  if (auto report = g_reporter.load(std::memory_order_acquire)) report(err);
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

void SetAllocErrorReporter(AllocErrorReporter reporter) {
  g_reporter.store(reporter, std::memory_order_release);
}

void SetBufferObserver(const BufferObserver* observer) {
  g_observer.store(observer, std::memory_order_release);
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
  if (const BufferObserver* o = g_observer.load(std::memory_order_acquire)) o->moved(ptr, p);
  if (RemoveLive(ptr)) Dispose(ptr);
  return p;
}

extern "C" void tpfree(char* ptr) {
  // Anything but a live buffer of ours (never allocated here, freed already,
  // or moved by tprealloc) is left alone rather than handed to free.
  if (ptr == nullptr || !RemoveLive(ptr)) return;
  if (const BufferObserver* o = g_observer.load(std::memory_order_acquire)) o->freed(ptr);
  Dispose(ptr);
}
