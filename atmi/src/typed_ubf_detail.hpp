// What the typed_ubf operations share: the binding's own fixed errors, raised
// before the middleware is called, the per-call working areas and the memory
// streams over them. Declare a stream after its area: it is then closed before
// the area is released.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>

#include "atmi/typed_ubf.hpp"

namespace atmi::detail {

inline UBFError ErrNoMemory() { return UBFError(atmiError{8, "Cannot alloc memory"}); }
inline UBFError ErrNoStream() { return UBFError(atmiError{8, "Cannot open FILE handle"}); }
inline UBFError ErrInvalidField() { return UBFError(atmiError{14, "Invalid field"}); }
inline UBFError ErrUnknownKind() { return UBFError(atmiError{14, "Cannot determine field type"}); }
// A printout or image larger than its working area: the middleware's own
// number and text for a full buffer.
inline UBFError ErrNoSpace() { return UBFError(ubfError{BNOSPACE, Bstrerror(BNOSPACE)}); }

// A working area of n bytes for one call, or null when it cannot be had.
inline std::unique_ptr<char[]> NewArea(size_t n, bool zeroed) {
  return std::unique_ptr<char[]>(zeroed ? new (std::nothrow) char[n]()
                                        : new (std::nothrow) char[n]);
}

// Size of the value area of a text or byte-array read.
inline constexpr int kValueArea = 65536;

struct StreamCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using MemStream = std::unique_ptr<FILE, StreamCloser>;

inline MemStream OpenMemStream(char* area, size_t size, const char* mode) {
  return MemStream(fmemopen(area, size, mode));
}

// A zero-filled area that takes up to `room` bytes of output through a memory
// stream. The platform's memory stream ends its output with a zero byte and,
// when the output fills its area exactly, writes that zero over the last byte
// written (binary mode or not); so the area has one byte more than the room,
// and output that reaches that byte is output that did not fit.
class OutputArea {
 public:
  OutputArea(size_t room, const char* mode)
      : room_(room), area_(new (std::nothrow) char[room + 1]()) {
    if (area_) stream_ = OpenMemStream(area_.get(), room + 1, mode);
  }

  bool allocated() const { return area_ != nullptr; }
  FILE* stream() const { return stream_.get(); }
  const char* data() const { return area_.get(); }

  // After a failed write: whether the stream refused bytes, which for a
  // memory stream means that they did not fit.
  bool Refused() const { return stream_ && std::ferror(stream_.get()); }

  // After a successful write: hands whatever stdio still holds to the area,
  // then sets *n to the bytes written. False when they do not fit the room.
  bool Finish(size_t* n) {
    if (std::fflush(stream_.get()) != 0 || std::ferror(stream_.get())) return false;
    long pos = std::ftell(stream_.get());
    if (pos < 0 || static_cast<unsigned long>(pos) > room_) return false;
    *n = static_cast<size_t>(pos);
    return true;
  }

 private:
  size_t room_;
  std::unique_ptr<char[]> area_;
  MemStream stream_;
};

}  // namespace atmi::detail
