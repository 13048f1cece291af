// A server's own account of itself: what its loop answers to a status query
// (frame.hpp), and how a tool on the same machine asks for it.
//
// The report is text, a record a line, fields separated by one space:
//   server PID CONNECTIONS WAITING EXPIRED REFUSED [IN_CALL_MS]
//   about UPTIME_MS VERSION [TARGET]
//   service OFFERED CALLS FAILED ERRORS PASSED_ON NAME
// one service line per service advertised since the server's kvt_main began,
// OFFERED 1 or 0. IN_CALL_MS, how long the call in progress has run, is there
// when the stand-in answers for a server in a long call (request_server.hpp);
// the counters are then those from before that call. UPTIME_MS counts from the
// process's start, VERSION is the runtime's, TARGET what the server said it
// works against (tpext_settarget), left out when it said nothing. NAME,
// VERSION and TARGET have their bytes below 0x21, from 0x7f, and the backslash
// written as a backslash and two hex digits, so that a text can neither split
// the record nor steer a terminal; the parser takes nothing else for them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "calls/server_state.hpp"
#include "kvt/calls.h"

namespace kvt::calls {

// What the report says of the services and counters, as the thread that runs
// kvt_main saw them; taken by it before each call, so that another thread can
// answer while the call runs.
struct StatusSnapshot {
  uint64_t expired = 0;
  uint64_t refused = 0;
  std::vector<ServiceStats> stats;
  std::vector<char> offered;  // one per stats entry
};

// From the thread that runs kvt_main; reuses the snapshot's storage.
void TakeStatusSnapshot(StatusSnapshot* out);

// This server's report, from the thread that runs kvt_main; its connections
// leave out the asker's own.
std::string StatusReport();
// The report of a snapshot: `others` connections besides the asker's, `waiting`
// whole requests, within a call that has run `call_ms`.
std::string StatusReport(const StatusSnapshot& snapshot, uint64_t others, uint64_t waiting,
                         int64_t call_ms);

// The report goes only to the connections a server accepted, which are this
// user's or root's (PeerMayCall, trust.hpp).
// Appends the reply frame that carries a report.
void AppendStatusAnswer(const std::string& report, std::vector<char>* out);

// A service name as the report writes it.
std::string EscapeName(const std::string& name);

struct ServiceReport {
  std::string name;  // escaped as in the report
  bool offered = false;
  uint64_t calls = 0;
  uint64_t failed = 0;
  uint64_t errors = 0;
  uint64_t passed_on = 0;
};

struct ServerReport {
  pid_t pid = 0;
  uint64_t uptime_ms = 0;
  std::string version;  // escaped as in the report
  std::string target;   // escaped as in the report; empty: none said
  uint64_t connections = 0;
  uint64_t waiting = 0;
  uint64_t expired = 0;
  uint64_t refused = 0;
  uint64_t in_call_ms = 0;  // 0: it answered between calls
  std::vector<ServiceReport> services;
};

// Whether `text` is a text as EscapeName writes it: bytes from 0x21 to 0x7e,
// each backslash followed by two lower-case hex digits; not empty.
bool IsEscapedName(const std::string& text);

// Reads a report; false when it is not one: a line of another kind, a field
// too many or too few, a number that is no number, a name that is not
// escaped, no server line or two of them.
bool ParseStatusReport(const std::string& text, ServerReport* out);

enum class StatusAnswer {
  kAnswered,  // *report filled
  kBusy,      // no answer within the limit: the server is in a call (or its backlog is full)
  kGone,      // nothing listens at the socket
  kStopping,  // the server is stopping and answered nothing more
  kRefused,   // the server runs as somebody else (neither this user nor root); *detail says so
  kFailed,    // anything else; *detail says what
};

// Asks the server listening at socket_path for its report, waiting at most
// limit_ms in all. Never blocks past the limit, whatever the server does.
StatusAnswer QueryStatus(const std::string& socket_path, int64_t limit_ms, ServerReport* report,
                         std::string* detail);

}  // namespace kvt::calls
