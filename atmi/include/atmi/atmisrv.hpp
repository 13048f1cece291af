// Server side of the binding: running the process as a middleware server,
// advertising services, dispatching calls and returning replies.
//
// One thread does all of it: the thread that calls TpRun runs the middleware's
// server main, which calls the hooks, the service functions and the loop
// callbacks on that thread, one at a time. The binding's registries behind
// these operations are plain process-wide variables without locks: call the
// operations only from that thread (the init hook runs there).
//
// This header includes the middleware's <kvt/calls.h>, which declares a global
// C record also called TPSVCINFO. Name the binding's record atmi::TPSVCINFO
// (or bring it in with a using-declaration) rather than relying on
// `using namespace atmi`, which makes the unqualified name ambiguous.
#pragma once

#include <kvt/calls.h>

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "atmi/atmi.hpp"

namespace atmi {

// What a service function receives for one call: a fresh record per call,
// which the function may change. Data views the request buffer, which belongs
// to the middleware throughout.
struct TPSVCINFO {
  std::string Name;    // the service that was called
  ATMIBuf Data;        // the request buffer, pointer and length as delivered
  int64_t Flags = 0;   // the call's flags
  int Cd = 0;          // the call's connection descriptor
  std::string Cltid;   // the calling client's identifier
  int64_t Appkey = 0;  // the call's application key
  std::string Fname;   // the function name the service was advertised under
};

// Function types. An empty std::function is an absent function.
using TPServiceFunction = std::function<void(TPSVCINFO&)>;
using TPSrvInitFunc = std::function<int()>;  // 0: serve; -1: fail the server
using TPSrvUninitFunc = std::function<void()>;
using TPPeriodCallback = std::function<int()>;  // result handed to the middleware
// Descriptor, event mask and the value given when the poller was added.
using TPPollerFdCallback = std::function<int(int fd, uint32_t events, const std::any& ptr1)>;

// Turns the process into a middleware server and returns when it has stopped.
// Forgets every advertised function and poller, stores initf and uninitf and
// hands a copy of the process's arguments, with its hook entries, to the
// middleware's server main. A function, hook or callback of the program that
// throws is reported on standard error and answers as failed. Errors:
//   4 "init function cannot be null!"  initf is absent (the server main still
//                                       runs; the init entry answers -1)
//   12 "ATMI Server failed"             the server main failed (this one
//                                       wins over the one above)
// The process's arguments are those given to SetProcessArgs, else the
// operating system's own record of them (/proc/self/cmdline). A process with
// no arguments at all gets a single empty program name, so the server main
// always sees a count of at least 1.
ATMIError TpRun(TPSrvInitFunc initf, TPSrvUninitFunc uninitf);

// Sets the arguments that TpRun hands to the server main, program name first,
// for programs that run where /proc is not available or that want to pass
// something else. Call it before TpRun.
void SetProcessArgs(std::vector<std::string> args);
// The arguments TpRun would hand over now.
std::vector<std::string> ProcessArgs();

// Advertises svcname under funcname; every call of it reaches fptr. Several
// services may share one function name; advertising another function under
// a known function name replaces it for all of them. Errors:
//   4 "Service function must not be nil!"  fptr is absent; nothing changes
//   the middleware's own error              the middleware refused; the
//                                           functions are left unchanged
ATMIError TpAdvertise(const std::string& svcname, const std::string& funcname,
                      TPServiceFunction fptr);

// Withdraws svcname from this server, as long as another server on this
// machine offers it (the middleware's tpext_unadvertise_shared): true when
// withdrawn, false when kept because this server is the last that offers it.
// Its function stays registered, so TpAdvertise offers it again. Errors: the
// middleware's (6 when svcname is not advertised here).
std::pair<bool, ATMIError> TpUnadvertiseShared(const std::string& svcname);
// How many other servers on this machine offer svcname now.
std::pair<int, ATMIError> TpOtherServers(const std::string& svcname);

// What the middleware counted for this server and for each service it has
// advertised since it started (tpext_stats), services in the order first
// advertised.
struct ServerStats {
  KVT_SRVSTATS server{};
  std::vector<KVT_SVCSTATS> services;
};
std::pair<ServerStats, ATMIError> TpExtStats();

// Ends the current call with its reply: rval 2 (TPSUCCESS) or 1 (TPFAIL) is
// passed unchanged, rcode and flags narrowed to the middleware's long, and the
// buffer of tb. Whatever tpreturn makes of a bad buffer is the middleware's.
void TpReturn(int rval, int64_t rcode, TypedBuffer& tb, int64_t flags);

// Loop extensions. Each keeps the binding's registry and the middleware's
// registration in step: the registry changes only when the middleware call
// succeeded, so a poll event or a periodic call always finds its callback.
// An absent callback is refused with 4 "Callback function must not be nil!";
// a middleware failure comes back as its own error.
//
// Has the middleware call cb every secs seconds, in place of any earlier one.
ATMIError TpExtAddPeriodCb(int secs, TPPeriodCallback cb);
// Stops the periodic callback and forgets it.
ATMIError TpExtDelPeriodCb();
// Watches fd for events; cb gets fd, the events that occurred and ptr1.
// Adding a descriptor that is already watched replaces its record.
ATMIError TpExtAddPollerFd(int fd, uint32_t events, std::any ptr1, TPPollerFdCallback cb);
// Stops watching fd and removes its record.
ATMIError TpExtDelPollerFd(int fd);
// Removes a before-poll callback registered with the middleware.
ATMIError TpExtDelB4PollCb();

}  // namespace atmi
