/*
 * A background thread stores each ping's outcome as 1 or 0 in the metrics, and shares with Stop a
 * mutex-guarded flag that cuts its wait short.
 */
#include "database_probe.hpp"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "metrics.hpp"

namespace database_probe {
namespace {

struct Prober {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;
};
std::unique_ptr<Prober> g_prober;

void Probe(Prober& p, db::Database& db) {
  for (;;) {
    const bool up = !db.Ping(kProbeLimit);
    metrics::Count().database_up.store(up ? 1 : 0, std::memory_order_relaxed);
    std::unique_lock lock(p.mu);
    // The predicate is tested before waiting, so a stop set during the ping ends the loop at once.
    if (p.cv.wait_for(lock, kProbeEvery, [&p] { return p.done; })) return;
  }
}

}  // namespace

int Start(db::Database& db) {
  auto prober = std::make_unique<Prober>();
  try {
    prober->thread = std::thread(Probe, std::ref(*prober), std::ref(db));
  } catch (const std::system_error& e) {
    std::printf("Cannot probe the database: %s\n", e.what());
    return -1;
  }
  // Moving the pointer leaves the Prober at the address the thread refers to.
  g_prober = std::move(prober);
  return 0;
}

void Stop() {
  if (!g_prober) return;
  {
    std::lock_guard lock(g_prober->mu);
    g_prober->done = true;
  }
  g_prober->cv.notify_all();
  // Joined before the reset, as the thread uses the Prober until it returns.
  g_prober->thread.join();
  g_prober.reset();
}

}  // namespace database_probe
