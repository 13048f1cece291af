// How the layer above the buffers learns what tpalloc, tprealloc and tpfree did.
//
// The buffer library names nothing of the call side: the call side, which owns
// tperrno and the request buffer of the service call in progress, hands its
// functions in here. A program of buffers alone registers nothing, and the
// calls then report to no one.
#pragma once

namespace kvt::ubf {

// Receives the tperrno value of each failing tpalloc and tprealloc, on the
// failing thread.
using AllocErrorReporter = void (*)(int tperrno_value);

// Told of each buffer that tprealloc moves, while both addresses are still
// valid, and of each that tpfree releases, before its memory goes.
struct BufferObserver {
  void (*moved)(char* from, char* to);
  void (*freed)(char* ptr);
};

// Each takes the place of the one registered before (nullptr: none). Safe to
// call while other threads allocate; the observer must outlive its use.
void SetAllocErrorReporter(AllocErrorReporter reporter);
void SetBufferObserver(const BufferObserver* observer);

}  // namespace kvt::ubf
