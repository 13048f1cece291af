/*
 * Resizes a typed buffer in place of its handle's pointer, reporting a null result as the thread's
 * ATMI error.
 */
#include <kvt/atmi.h>

#include "atmi/atmi.hpp"

namespace atmi {

ATMIError ATMIBuf::TpRealloc(int64_t size) {
  C_ptr = tprealloc(C_ptr, static_cast<long>(size));
  if (C_ptr == nullptr) return NewAtmiError();
  return ATMIError();
}

}  // namespace atmi
