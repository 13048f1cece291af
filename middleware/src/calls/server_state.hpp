// State of this process's server, shared by the server loop, advertising and
// the loop extensions. All of it is used from the thread that runs kvt_main
// (and, before it runs, from the thread that will), so it takes no locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "calls/clock.hpp"
#include "calls/frame.hpp"
#include "kvt/calls.h"

namespace kvt::calls {

using ServiceFunction = void (*)(TPSVCINFO*);
using PollerCallback = int (*)(int fd, uint32_t events, void* ptr1);

using ServiceEntry = void (*)(const KVT_SVCCALL*);

// An advertised service: func, or entry with its ctx (tpext_advertise_ctx).
struct Service {
  std::string name;
  std::string fname;
  ServiceFunction func = nullptr;
  ServiceEntry entry = nullptr;
  void* ctx = nullptr;
};

struct Poller {
  int fd;
  uint32_t events;
  void* ptr1;
  PollerCallback cb;
};

// What the runtime counted for a service advertised since kvt_main began;
// kept when the service is withdrawn, so that its history stays readable.
struct ServiceStats {
  std::string name;
  uint64_t calls = 0;
  uint64_t failed = 0;
  uint64_t errors = 0;
  uint64_t passed_on = 0;
};

struct ServerState {
  bool listening = false;  // the socket exists, so advertised services are published
  std::vector<Service> services;
  std::vector<Poller> pollers;
  int (*period_cb)(void) = nullptr;
  int period_secs = 0;
  int64_t period_due_ms = 0;  // monotonic time of the next periodic call
  int (*b4poll_cb)(void) = nullptr;
  std::vector<ServiceStats> stats;  // one per service name ever advertised
  uint64_t connections = 0;         // as of the last round
  uint64_t waiting = 0;             // whole requests waiting, as of the last round
  uint64_t expired = 0;
  uint64_t refused = 0;
  // How long the request of the call in progress waited, whole, before it
  // began (coarse clock, ms); -1 outside a call (tpext_callwait_ms).
  int64_t call_wait_ms = -1;
};

ServerState& State();
const Service* FindService(const char* name);
// The counters of a service advertised since kvt_main began, or null.
ServiceStats* FindStats(const char* name);

// Publishes every advertised service (when the server starts listening) or
// withdraws them all (when it stops); false with *err when one cannot be published.
bool PublishAll(std::string* err);
void WithdrawAll();
// Forgets services and extensions: a later kvt_main in this process starts afresh.
void ResetServerState();

// Runs one checked request through its service and appends the reply frame to
// *out. Takes ownership of req.data.
void DispatchCall(Request& req, std::vector<char>* out);
// The request buffer of the call that the calling thread serves, or nullptr
// outside a call. A service may move or free it; tprealloc and tpfree update it
// here, so that the call releases the buffer where it went, and only once.
char** CallRequest();
// Appends a reply frame that carries only a status (no service ran).
void AppendStatusReply(int32_t status, std::vector<char>* out);

}  // namespace kvt::calls
