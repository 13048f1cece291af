// The set of buffers that this library allocated and nobody has released yet.
//
// FreeBuffer and ResizeBuffer ask it before they touch a pointer. Memory that was
// released may be unmapped or handed to someone else, so no mark written into a
// buffer can tell later whether it is still ours; only a record kept outside
// the buffers can. Thread-safe; each call takes one short lock.
#pragma once

namespace kvt::ubf {

// Records p as live. False when there is no memory for the record; p is not
// recorded then.
bool AddLive(void* p);

// Whether p is live.
bool IsLive(void* p);

// Forgets p. True when p was live: of callers racing to forget one pointer,
// exactly one gets true, and only that one may release its memory.
bool RemoveLive(void* p);

}  // namespace kvt::ubf
