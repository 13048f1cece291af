#include "calls/drop_counts.hpp"

#include <atomic>

#include "kvt/calls.h"

namespace kvt::calls {

std::atomic<unsigned long long> g_counts[4];

void CountDrop(Drop what) {
  g_counts[static_cast<int>(what)].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kvt::calls

extern "C" void tpext_dropstats(KVT_DROPSTATS* out) {
  using kvt::calls::Drop;
  using kvt::calls::g_counts;
  if (!out) return;
  const auto get = [](Drop d) {
    return g_counts[static_cast<int>(d)].load(std::memory_order_relaxed);
  };
  *out = KVT_DROPSTATS{get(Drop::kWithdrawnBusy), get(Drop::kWithdrawnShared),
                       get(Drop::kClosedMaxPending), get(Drop::kClosedFdLimit)};
}
