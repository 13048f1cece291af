// The limits a server puts on its client connections, so that no peer can pin
// its memory or its descriptors. Read from the environment at start:
//   KVT_IDLETIMEOUT  seconds a connection may pass without traffic before the
//                    server closes it (default 120; 0: never)
//   KVT_MAXPENDING   bytes that all connections' requests in progress and
//                    replies not yet sent may hold together (default 256 MiB)
//   KVT_BUSYPASS     milliseconds a call may run before the server, while the
//                    call goes on, passes its other requests on to the other
//                    servers of their services (default 1000; 0: never)
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvt::calls {

struct ServerLimits {
  int64_t idle_ms;
  size_t max_pending;
  int64_t busy_pass_ms;
};

// A value that is not a whole number in range is reported on standard error
// and the default is kept.
ServerLimits ReadServerLimits();

}  // namespace kvt::calls
