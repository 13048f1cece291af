// The calling thread's ATMI error state, as the runtime's own files set it.
#pragma once

namespace kvt::atmi {

// Sets tperrno for the calling thread and returns -1, the usual failure result.
int Fail(int tperrno_value);

}  // namespace kvt::atmi
