// What this process's server gave up: offers withdrawn and connections
// closed to protect the others, counted for tpext_dropstats. Any thread
// counts (the serving thread, the busy-pass watchdog) and any thread reads.
#pragma once

namespace kvt::calls {

enum class Drop {
  kWithdrawnBusy,     // an offer withdrawn while one call ran long (KVT_BUSYPASS)
  kWithdrawnShared,   // an offer withdrawn by tpext_unadvertise_shared
  kClosedMaxPending,  // a connection closed at KVT_MAXPENDING
  kClosedFdLimit,     // a connection closed, or a new one refused, at the descriptor limit
};

void CountDrop(Drop what);

}  // namespace kvt::calls
