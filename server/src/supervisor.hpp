// What heatrecsv tells a supervisor that started it with a notify socket
// (systemd's Type=notify, with or without WatchdogSec): READY=1 at the first
// turn of the server's loop, once Init has prepared the insert and offered
// HEATREC; WATCHDOG=1 while the server is healthy; STOPPING=1 when it stops.
// Without NOTIFY_SOCKET in the environment nothing is sent and no thread runs.
//
// Healthy means: no call runs and the loop turned within kLoopStall (it turns
// at least once a second, for the periodic look at the offer), or a call runs
// and is still inside its own bound, the longest the connection string lets
// the insert, its settling and the failover's question take. A call that
// outlives its bound, or a loop that stands still, ends the pings, and the
// supervisor ends the server once its watchdog period has passed.
//
// The pinger thread (started by StartSupervision when WATCHDOG_USEC is set for
// this process) wakes every quarter of the period, reads the two clocks the
// serving thread keeps (LoopTurned, CallStarted, CallEnded: atomics, no lock)
// and sends WATCHDOG=1 when they say healthy. Every other function runs on the
// serving thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "db/connection_settings.hpp"

namespace supervisor {

// With no call running, a loop that has not turned for this long is stuck.
inline constexpr std::chrono::seconds kLoopStall{10};

// A notify socket's address: a path, or an abstract name given with a leading
// "@". false when the text is no usable address.
bool SendNotify(std::string_view socket_address, std::string_view message);

// Health, as a function of what the serving thread last recorded (monotonic
// milliseconds; call_since 0 when no call runs).
bool Healthy(int64_t now_ms, int64_t turned_ms, int64_t call_since_ms, int64_t call_bound_ms);

// The bound of one call from the connection's settings: dial, write and read
// of the insert, settling, and the failover's question. When dial, write or
// read has no limit, the insert counts as `caller_wait`, the longest a caller
// waits for its reply: past that nobody waits for the call.
std::chrono::milliseconds CallBound(const db::ConnectionSettings& settings,
                                    std::chrono::milliseconds caller_wait);
// What a caller waits at most: KVT_CALLTIMEOUT seconds, 60 by default (and
// where it is 0, callers waiting without limit).
std::chrono::milliseconds CallerWait();

// Reads NOTIFY_SOCKET and WATCHDOG_USEC/WATCHDOG_PID; starts the pinger when
// a watchdog is asked of this process. Arms READY=1 for the first turn of the
// loop. 0, or -1 after printing why the loop cannot be watched.
int StartSupervision(std::chrono::milliseconds call_bound);
// Sends STOPPING=1 as the server begins to stop; the pinger goes on while the
// stop runs, which is bounded as a call is.
void Stopping();
// Ends the pinger, once the server has stopped.
void EndSupervision();

void LoopTurned();
void CallStarted();
void CallEnded();

}  // namespace supervisor
