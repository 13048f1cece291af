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

struct ServerState {
  bool listening = false;  // the socket exists, so advertised services are published
  std::vector<Service> services;
  std::vector<Poller> pollers;
  int (*period_cb)(void) = nullptr;
  int period_secs = 0;
  int64_t period_due_ms = 0;  // monotonic time of the next periodic call
  int (*b4poll_cb)(void) = nullptr;
};

ServerState& State();
const Service* FindService(const char* name);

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
