/*
 * Turns three environment variables into a server's limits through one helper, which accepts a
 * whole number within fixed bounds and otherwise warns and falls back to the default, so a bad
 * setting does not stop a start.
 */
#include "calls/server_limits.hpp"

#include <cstdio>
#include <cstdlib>

namespace kvt::calls {
namespace {

constexpr long long kDefaultIdleSecs = 120;
constexpr long long kMaxIdleSecs = 1000000;
// Four requests of the largest size a frame may have.
constexpr long long kDefaultMaxPending = 256ll << 20;
constexpr long long kMinMaxPending = 64ll << 10;
constexpr long long kMaxMaxPending = 1ll << 40;
constexpr long long kDefaultBusyPassMs = 1000;
constexpr long long kMaxBusyPassMs = 3600ll * 1000;

long long FromEnv(const char* name, long long fallback, long long lo, long long hi) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  // strtoll clamps a value that overflows, which then fails the range test; "10s" fails because
  // end stops at the 's'.
  if (*end != '\0' || v < lo || v > hi) {
    std::fprintf(stderr, "kvt: %s must be a whole number from %lld to %lld; using %lld\n", name, lo,
                 hi, fallback);
    return fallback;
  }
  return v;
}

}  // namespace

ServerLimits ReadServerLimits() {
  ServerLimits limits;
  limits.idle_ms = FromEnv("KVT_IDLETIMEOUT", kDefaultIdleSecs, 0, kMaxIdleSecs) * 1000;
  limits.max_pending = static_cast<size_t>(
      FromEnv("KVT_MAXPENDING", kDefaultMaxPending, kMinMaxPending, kMaxMaxPending));
  limits.busy_pass_ms = FromEnv("KVT_BUSYPASS", kDefaultBusyPassMs, 0, kMaxBusyPassMs);
  return limits;
}

}  // namespace kvt::calls
