// A server's standard output, held in its buffer at most about kOutputBoundUs.
//
// Standard output to a pipe or a file is fully buffered, so the lines of many
// calls go out in one write. While a call runs, or output waits in the buffer,
// a thread of the server wakes every kOutputBoundUs and writes out what the
// buffer holds, whatever the serving thread is doing then: a call may wait on
// its database far longer, and its lines are out while it waits. An idle
// server holds nothing and the thread sleeps without a timer (it stops after a
// turn that saw no call); under a steady stream of calls it writes once a
// bound, and the serving thread makes no system call for it.
//
// The serving thread brackets each call with CallStarting and CallEnded, and
// calls NoteOutput after anything else that may have printed (a callback).
// Lines printed by a call that crashes the process are lost when they were
// printed less than the bound before.
#pragma once

#include <cstdint>
#include <string>

namespace kvt::calls {

inline constexpr int64_t kOutputBoundUs = 5000;

// Starts the thread (none when already started); false with *err when it cannot be.
bool StartOutputFlusher(std::string* err);
void CallStarting();
void CallEnded();
// Starts the thread's turns when standard output holds something.
void NoteOutput();
// Writes standard output out now: a stop, a buffer filling up.
void FlushOutput();
// Writes out what is left and ends the thread; a no-op without one.
void StopOutputFlusher();

}  // namespace kvt::calls
