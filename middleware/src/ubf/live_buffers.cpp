// The live-buffer set: open-addressing hash tables of addresses, split into
// shards with a lock each so that threads allocating at once rarely meet.
// Allocation and release happen on every call, so a lookup is a hash, a lock
// and a probe or two; no node is allocated per buffer.
#include "live_buffers.hpp"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <type_traits>

namespace kvt::ubf {
namespace {

constexpr size_t kShards = 16;  // a power of two
constexpr size_t kFirstCapacity = 64;

struct Shard {
  std::mutex mu;
  uintptr_t* slots = nullptr;  // 0 marks an empty slot; no buffer lives at 0
  size_t capacity = 0;         // a power of two, or 0 before the first buffer
  size_t count = 0;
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
size_t Probe(const Shard& s, uintptr_t p, uint64_t h) {
  size_t i = Home(h, s.capacity);
  while (s.slots[i] != 0 && s.slots[i] != p) i = (i + 1) & (s.capacity - 1);
  return i;
}

bool Grow(Shard& s) {
  size_t capacity = s.capacity == 0 ? kFirstCapacity : s.capacity * 2;
  auto* slots = static_cast<uintptr_t*>(std::calloc(capacity, sizeof(uintptr_t)));
  if (slots == nullptr) return false;
  Shard bigger;
  bigger.slots = slots;
  bigger.capacity = capacity;
  for (size_t i = 0; i < s.capacity; ++i) {
    if (s.slots[i] != 0) slots[Probe(bigger, s.slots[i], Mix(s.slots[i]))] = s.slots[i];
  }
  std::free(s.slots);
  s.slots = slots;
  s.capacity = capacity;
  return true;
}

}  // namespace

bool AddLive(void* ptr) {
  auto p = reinterpret_cast<uintptr_t>(ptr);
  uint64_t h = Mix(p);
  Shard& s = ShardOf(h);
  std::lock_guard lock(s.mu);
  // At most three quarters full, so probes stay short and always end.
  if ((s.count + 1) * 4 > s.capacity * 3 && !Grow(s)) return false;
  size_t i = Probe(s, p, h);
  if (s.slots[i] == 0) {
    s.slots[i] = p;
    ++s.count;
  }
  return true;
}

bool IsLive(void* ptr) {
  auto p = reinterpret_cast<uintptr_t>(ptr);
  uint64_t h = Mix(p);
  Shard& s = ShardOf(h);
  std::lock_guard lock(s.mu);
  return s.capacity != 0 && s.slots[Probe(s, p, h)] == p;
}

bool RemoveLive(void* ptr) {
  auto p = reinterpret_cast<uintptr_t>(ptr);
  uint64_t h = Mix(p);
  Shard& s = ShardOf(h);
  std::lock_guard lock(s.mu);
  if (s.capacity == 0) return false;
  size_t i = Probe(s, p, h);
  if (s.slots[i] != p) return false;
  // Backward-shift deletion: entries after the hole that could sit in it move
  // up, so every probe still finds what it looks for without tombstones.
  const size_t mask = s.capacity - 1;
  for (size_t j = (i + 1) & mask; s.slots[j] != 0; j = (j + 1) & mask) {
    size_t home = Home(Mix(s.slots[j]), s.capacity);
    // The entry at j may fill the hole at i when its home is not in (i, j].
    if (((j - home) & mask) >= ((j - i) & mask)) {
      s.slots[i] = s.slots[j];
      i = j;
    }
  }
  s.slots[i] = 0;
  --s.count;
  return true;
}

}  // namespace kvt::ubf
