// Server side of the binding: running the process as a middleware server,
// advertising services, dispatching calls and returning replies.
//
// One thread does all of it: the thread that calls TpRun runs the middleware's
// server main, which calls the hooks, the service functions and the loop
// callbacks on that thread, one at a time. The registries below are therefore
// plain process-wide variables without locks; write them only from that thread.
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
#include <unordered_map>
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

struct fdpollcallback {
  TPPollerFdCallback cb;
  std::any ptr1;
};

// Process-wide state (one instance per process, not synchronised).
extern TPSrvInitFunc cb_initf;      // the program's init hook, or none
extern TPSrvUninitFunc cb_uninitf;  // the program's done hook, or none
extern TPPeriodCallback cb_priod;   // the periodic callback, or none
// Function name -> service function; filled by TpAdvertise.
extern std::unordered_map<std::string, TPServiceFunction> funcmaps;
// Descriptor -> poll callback; filled by TpExtAddPollerFd.
extern std::unordered_map<int, fdpollcallback> funcpollers;

// Turns the process into a middleware server and returns when it has stopped.
// Installs the hook entries in the middleware, empties funcmaps and
// funcpollers, stores initf and uninitf and hands a copy of the process's
// arguments to kvt_main. Errors:
//   4 "init function cannot be null!"  initf is absent (the server main still
//                                       runs; the init entry answers -1)
//   12 "ATMI Server failed"             kvt_main returned non-zero (this one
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
//   the middleware's own error              tpadvertise_full failed;
//                                           funcmaps is left unchanged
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
// Stores cb in cb_priod and has the middleware call it every secs seconds.
ATMIError TpExtAddPeriodCb(int secs, TPPeriodCallback cb);
// Stops the periodic callback and clears cb_priod.
ATMIError TpExtDelPeriodCb();
// Watches fd for events; cb gets fd, the events that occurred and ptr1.
// Adding a descriptor that is already watched replaces its record.
ATMIError TpExtAddPollerFd(int fd, uint32_t events, std::any ptr1, TPPollerFdCallback cb);
// Stops watching fd and removes its record.
ATMIError TpExtDelPollerFd(int fd);
// Removes a before-poll callback registered with the middleware.
ATMIError TpExtDelB4PollCb();

// Entries that the middleware calls. They never let an exception out:
// a service function that throws has its call answered as failed.
extern "C" {
// Calls the init hook and returns its result; -1 when there is none.
int c_tpsrvinit(int argc, char** argv);
// Calls the done hook, if any.
void c_tpsrvdone(void);
// Calls cb_priod; 0 when there is none (nothing to do).
int c_periodcallback(void);
// Calls the record of fd in funcpollers; for a descriptor without one it says
// so on standard error and returns 0.
int c_pollevent(int fd, uint32_t events, void* ptr1);
// The one service entry point under which every service is advertised: makes
// a TPSVCINFO of the call and runs the function registered under its function
// name. A function name with no function is answered with TPFAIL and the
// request buffer, and reported on standard error.
void c_svcentry(::TPSVCINFO* svcinfo);
}

}  // namespace atmi
