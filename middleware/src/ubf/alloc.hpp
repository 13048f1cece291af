// Allocation of UBF buffers, shared by tpalloc and the receiving side of the wire.
#pragma once

#include <cstddef>

namespace kvt::ubf {

// Smallest buffer tpalloc hands out: asking for less (0 included) gives this.
constexpr size_t kMinAlloc = 1024;

// A new empty buffer of max(size, kMinAlloc) bytes from malloc, recorded as
// live so that tpfree and tprealloc accept it; nullptr when memory is short.
char* NewBuffer(size_t size);

}  // namespace kvt::ubf
