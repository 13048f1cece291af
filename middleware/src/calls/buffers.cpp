// tpalloc, tprealloc and tpfree: the buffer library's allocation with its
// statuses turned into tperrno, and the request buffer of the call in progress
// followed wherever its service moves or frees it.
#include <cstring>

#include "calls/server_state.hpp"
#include "calls/tperrno.hpp"
#include "kvt/calls.h"
#include "ubf/alloc.hpp"

using kvt::calls::CallRequest;
using kvt::calls::Fail;
using kvt::ubf::AllocStatus;

namespace {

char* Failed(AllocStatus status) {
  Fail(status == AllocStatus::kNoMemory ? TPEOS : TPEINVAL);
  return nullptr;
}

}  // namespace

extern "C" {

char* tpalloc(const char* type, const char* subtype, long size) {
  (void)subtype;
  if (type == nullptr || !kvt::ubf::ValidBufferSize(size)) return Failed(AllocStatus::kInvalid);
  if (std::strcmp(type, "UBF") != 0) {
    Fail(TPENOENT);
    return nullptr;
  }
  char* p = nullptr;
  AllocStatus status = kvt::ubf::AllocBuffer(size, &p);
  return status == AllocStatus::kOk ? p : Failed(status);
}

char* tprealloc(char* ptr, long size) {
  // Decided before the move: once released, the old address is compared with nothing.
  char** request = CallRequest();
  const bool moves_request = request != nullptr && *request == ptr;
  char* p = nullptr;
  AllocStatus status = kvt::ubf::ResizeBuffer(ptr, size, &p);
  if (status != AllocStatus::kOk) return Failed(status);
  if (moves_request) *request = p;
  return p;
}

void tpfree(char* ptr) {
  char** request = CallRequest();
  const bool frees_request = request != nullptr && *request == ptr;
  if (kvt::ubf::FreeBuffer(ptr) && frees_request) *request = nullptr;
}

}  // extern "C"
