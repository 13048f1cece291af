// The calling thread's UBF error number, as the library sets it.
#pragma once

namespace kvt::ubf {

// Stores err as the calling thread's Berror and returns -1, so that a failing
// call reads `return Fail(BNOSPACE);`.
int Fail(int err);

}  // namespace kvt::ubf
