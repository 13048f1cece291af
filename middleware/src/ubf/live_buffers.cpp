// The live-buffer set: open-addressing hash tables of addresses, split into
// shards with a lock each so that threads allocating at once rarely meet.
// Allocation and release happen on every call, so a lookup is a hash, a lock
// and a probe or two; no node is allocated per buffer.
#include "live_buffers.hpp"

#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "posix/thread_safety.hpp"

namespace kvt::ubf {
namespace {

constexpr size_t kShards = 16;  // a power of two
constexpr size_t kMinCapacity = 64;

// Slot values that are no address: no buffer lives at 0 or 1.
constexpr uintptr_t kEmpty = 0;  // ends a probe
constexpr uintptr_t kGone = 1;   // a removed address; probes pass over it

struct Shard {
  posix::Mutex mu;
  uintptr_t* slots GUARDED_BY(mu) = nullptr;
  size_t capacity GUARDED_BY(mu) = 0;  // a power of two, or 0 before the first buffer
  size_t count GUARDED_BY(mu) = 0;     // live addresses
  size_t gone GUARDED_BY(mu) = 0;      // kGone slots
};

// Buffers may be released by destructors of static objects at exit, after
// any destructor of this table would have run; so it has none.
static_assert(std::is_trivially_destructible_v<Shard>);
constinit Shard g_shards[kShards];

// Allocators hand out addresses that differ mostly in their middle bits;
// mixing spreads them over both the shard and the slot bits.
uint64_t Mix(uintptr_t p) {
  uint64_t h = p;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

Shard& ShardOf(uint64_t h) { return g_shards[h & (kShards - 1)]; }
size_t Home(uint64_t h, size_t capacity) { return (h >> 4) & (capacity - 1); }

// The slot holding p, or the empty slot where the probe for p ends.
size_t Find(const Shard& s, uintptr_t p, uint64_t h) REQUIRES(s.mu) {
  size_t i = Home(h, s.capacity);
  while (s.slots[i] != kEmpty && s.slots[i] != p) i = (i + 1) & (s.capacity - 1);
  return i;
}

// Moves the live addresses into a table at most half full, dropping the
// removed ones; the table grows or shrinks with the number of live buffers.
bool Rehash(Shard& s) REQUIRES(s.mu) {
  size_t capacity = kMinCapacity;
  while (capacity < 2 * (s.count + 1)) capacity *= 2;
  auto* slots = static_cast<uintptr_t*>(std::calloc(capacity, sizeof(uintptr_t)));
  if (slots == nullptr) return false;
  for (size_t i = 0; i < s.capacity; ++i) {
    uintptr_t p = s.slots[i];
    if (p == kEmpty || p == kGone) continue;
    size_t j = Home(Mix(p), capacity);
    while (slots[j] != kEmpty) j = (j + 1) & (capacity - 1);
    slots[j] = p;
  }
  std::free(s.slots);
  s.slots = slots;
  s.capacity = capacity;
  s.gone = 0;
  return true;
}

}  // namespace

bool AddLive(void* ptr) {
  auto p = reinterpret_cast<uintptr_t>(ptr);
  uint64_t h = Mix(p);
  Shard& s = ShardOf(h);
  posix::MutexLock lock(s.mu);
  // At most three quarters of the slots in use, so probes stay short and end.
  if ((s.count + s.gone + 1) * 4 > s.capacity * 3 && !Rehash(s)) return false;
  size_t i = Home(h, s.capacity);
  size_t reuse = s.capacity;
  for (; s.slots[i] != kEmpty; i = (i + 1) & (s.capacity - 1)) {
    if (s.slots[i] == p) return true;
    if (s.slots[i] == kGone && reuse == s.capacity) reuse = i;
  }
  if (reuse != s.capacity) {
    i = reuse;
    --s.gone;
  }
  s.slots[i] = p;
  ++s.count;
  return true;
}

bool IsLive(void* ptr) {
  auto p = reinterpret_cast<uintptr_t>(ptr);
  if (p == kEmpty || p == kGone) return false;
  uint64_t h = Mix(p);
  Shard& s = ShardOf(h);
  posix::MutexLock lock(s.mu);
  return s.capacity != 0 && s.slots[Find(s, p, h)] == p;
}

bool RemoveLive(void* ptr) {
  auto p = reinterpret_cast<uintptr_t>(ptr);
  if (p == kEmpty || p == kGone) return false;
  uint64_t h = Mix(p);
  Shard& s = ShardOf(h);
  posix::MutexLock lock(s.mu);
  if (s.capacity == 0) return false;
  size_t i = Find(s, p, h);
  if (s.slots[i] != p) return false;
  s.slots[i] = kGone;
  --s.count;
  ++s.gone;
  return true;
}

}  // namespace kvt::ubf
