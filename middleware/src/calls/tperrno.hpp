// The calling thread's ATMI error state, as the runtime's own files set it.
#pragma once

#include <string>

namespace kvt::calls {

// Sets tperrno for the calling thread and returns -1, the usual failure result.
// The detail (kvt_errdetail) is left empty.
int Fail(int tperrno_value);
// As Fail, with a detail such as the path that the failure is about.
int Fail(int tperrno_value, std::string detail);

}  // namespace kvt::calls
