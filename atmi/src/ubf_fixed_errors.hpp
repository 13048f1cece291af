// What the UBF operations share: the binding's own fixed errors, raised before
// the middleware is called, and the per-call working areas.
#pragma once

#include <cstddef>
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

}  // namespace atmi::detail
