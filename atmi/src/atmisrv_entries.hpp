// What the server side of the binding keeps for the middleware's calls back
// into it: the registries and the C entries handed to the middleware. A program
// reaches them only through the operations of atmisrv.hpp.
//
// One thread does all of it (see atmisrv.hpp): the registries are plain
// process-wide variables without locks.
#pragma once

#include <kvt/calls.h>

#include <any>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "atmi/atmisrv.hpp"

namespace atmi {

// Function name -> service function. The middleware holds, for each service,
// the address of its function name's slot and hands it back with every call,
// so a call finds its function without a look-up. A slot therefore lives as
// long as the process: Clear empties the functions, not the slots. Used from
// the thread that serves calls only.
class ServiceFunctions {
 public:
  // The slot of fname, empty when first made.
  TPServiceFunction* Slot(const std::string& fname);
  // The function under fname, or nullptr when there is none.
  const TPServiceFunction* Find(const std::string& fname) const;
  // No function under any name.
  void Clear();
  // Puts fn in slot. The function a call is running from that slot is kept
  // until the call returns, so a function may advertise its own function name
  // again while it runs.
  void Set(TPServiceFunction* slot, TPServiceFunction fn);
  // Runs the function in slot with info, in place: no copy per call.
  void Run(const TPServiceFunction* slot, TPSVCINFO& info);

 private:
  std::unordered_map<std::string, std::unique_ptr<TPServiceFunction>> slots_;
  const TPServiceFunction* running_ = nullptr;  // the slot of the call running
  std::vector<TPServiceFunction> retired_;      // replaced while they ran
};

struct fdpollcallback {
  TPPollerFdCallback cb;
  std::any ptr1;
};

extern TPSrvInitFunc cb_initf;      // the program's init hook, or none
extern TPSrvUninitFunc cb_uninitf;  // the program's done hook, or none
extern TPPeriodCallback cb_priod;   // the periodic callback, or none
// Filled by TpAdvertise.
extern ServiceFunctions funcmaps;
// Descriptor -> poll callback; filled by TpExtAddPollerFd.
extern std::unordered_map<int, fdpollcallback> funcpollers;

// The entries the middleware calls. None lets an exception out: a hook or
// callback that throws is reported on standard error and answers as failed.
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
// The one entry under which every service is advertised; call->ctx is the slot
// of its function name. Makes a TPSVCINFO of the call and runs the function.
// A slot without a function, or a function that throws, has the call answered
// with TPFAIL and the request buffer, and a line on standard error.
void c_svcentry(const KVT_SVCCALL* call);
}

}  // namespace atmi
