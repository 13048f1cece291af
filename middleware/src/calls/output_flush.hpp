// A server's standard output, held in its buffer at most about kOutputBoundUs.
//
// Standard output to a pipe or a file is fully buffered, so the lines of many
// calls go out in one write. What the buffer holds is written out at the latest
// a bound after it may first have been printed: by the serving thread itself
// when it is about to wait near that moment, so that a steady stream of calls
// costs one write a bound and wakes no other thread; otherwise by a thread of
// the server that a timer wakes at that moment, whatever the serving thread is
// doing then: a call may wait on its database far longer, and its lines are
// out while it waits. An idle server holds nothing and its timer is off.
//
// The serving thread brackets each call with CallStarting and CallEnded, and
// calls NoteOutput before each wait of its loop (after anything else that may
// have printed, a callback). Lines printed by a call that crashes the process
// are lost when they were printed less than the bound before.
#pragma once

#include <cstdint>
#include <string>

namespace kvt::calls {

inline constexpr int64_t kOutputBoundUs = 5000;
// The thread's name (its comm in /proc).
inline constexpr char kOutputThreadName[] = "kvt-output";

// Starts the thread (none when already started); false with *err when it cannot be.
bool StartOutputFlusher(std::string* err);
void CallStarting();
void CallEnded();
// Before the serving thread waits: sets a deadline when standard output holds
// something and none is set, and writes it out when the deadline is near.
void NoteOutput();
// Writes standard output out now: a stop, a buffer filling up.
void FlushOutput();
// Writes out what is left and ends the thread; a no-op without one.
void StopOutputFlusher();

}  // namespace kvt::calls
