// A memory stream over a working area of one call. Declare it after the area:
// it is then closed before the area is released.
#pragma once

#include <cstdio>
#include <memory>

namespace atmi::detail {

struct StreamCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using MemStream = std::unique_ptr<FILE, StreamCloser>;

inline MemStream OpenMemStream(char* area, size_t size, const char* mode) {
  return MemStream(fmemopen(area, size, mode));
}

}  // namespace atmi::detail
