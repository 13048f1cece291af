// Allocation of UBF buffers: what tpalloc, tprealloc and tpfree of the call
// half do with memory, and what the receiving side of the wire allocates.
//
// Every result is a status, and nothing here knows of tperrno or of the call
// in progress: the caller turns a status into its own error report.
#pragma once

#include <cstddef>

namespace kvt::ubf {

// Smallest buffer handed out: asking for less (0 included) gives this.
constexpr size_t kMinAlloc = 1024;

enum class AllocStatus {
  kOk,
  kInvalid,   // a size outside 0..kMaxBufferSize, no live buffer, or a size below its use
  kNoMemory,  // malloc, or the record of live buffers, found no memory
};

// A new empty buffer of max(size, kMinAlloc) bytes from malloc, recorded as
// live so that ResizeBuffer and FreeBuffer accept it; nullptr when memory is short.
char* NewBuffer(size_t size);

// Whether a caller may ask for a buffer of this size: 0..kMaxBufferSize.
bool ValidBufferSize(long size);

// NewBuffer for a size given by a caller; *out is set only on kOk.
AllocStatus AllocBuffer(long size, char** out);

// Moves a live buffer into a new one of max(size, kMinAlloc) bytes, content
// kept, and releases the old one; *out is set only on kOk. kInvalid when ptr
// is no live buffer (its memory is not read then) or size is less than the
// buffer uses; the buffer stays as it was on every failure.
AllocStatus ResizeBuffer(char* ptr, long size, char** out);

// Releases a live buffer: true. Anything else (nullptr, a buffer released or
// moved already, memory that is not ours) is left alone: false.
bool FreeBuffer(char* ptr);

}  // namespace kvt::ubf
