/*
 * Holds the server's process-wide state and runs its life cycle. TpRun empties the service slots
 * and pollers, stores both hooks, then enters the server main, which calls back through
 * c_tpsrvinit and c_tpsrvdone. Run records the slot in use so that Set can replace a function
 * during its own call.
 */
#include "atmi/atmisrv.hpp"

#include "atmisrv_entries.hpp"
#include "guarded.hpp"

namespace atmi {

TPSrvInitFunc cb_initf;
TPSrvUninitFunc cb_uninitf;
TPPeriodCallback cb_priod;
ServiceFunctions funcmaps;
std::unordered_map<int, fdpollcallback> funcpollers;

ATMIError TpRun(TPSrvInitFunc initf, TPSrvUninitFunc uninitf) {
  funcmaps.Clear();
  funcpollers = {};

  ATMIError err;
  if (!initf) err = ATMIError(TPEINVAL, "init function cannot be null!");
  cb_initf = std::move(initf);
  cb_uninitf = std::move(uninitf);

  // The server main gets its own modifiable copies, ending in a null entry as
  // a C argument vector does; they are released when TpRun returns.
  std::vector<std::string> args = ProcessArgs();
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  if (kvt_run_server(static_cast<int>(args.size()), argv.data(), c_tpsrvinit, c_tpsrvdone) != 0)
    err = ATMIError(TPESYSTEM, "ATMI Server failed");
  return err;
}

TPServiceFunction* ServiceFunctions::Slot(const std::string& fname) {
  std::unique_ptr<TPServiceFunction>& slot = slots_[fname];
  // A separate heap object keeps the slot's address fixed while the map grows; the middleware
  // holds that address.
  if (!slot) slot = std::make_unique<TPServiceFunction>();
  return slot.get();
}

const TPServiceFunction* ServiceFunctions::Find(const std::string& fname) const {
  auto it = slots_.find(fname);
  return it != slots_.end() && *it->second ? it->second.get() : nullptr;
}

void ServiceFunctions::Clear() {
  for (auto& [fname, slot] : slots_) Set(slot.get(), nullptr);
}

void ServiceFunctions::Set(TPServiceFunction* slot, TPServiceFunction fn) {
  // Assigning over the running function would destroy its captures while it still uses them, so it
  // moves to retired_ first.
  if (slot == running_) retired_.push_back(std::move(*slot));
  *slot = std::move(fn);
}

void ServiceFunctions::Run(const TPServiceFunction* slot, TPSVCINFO& info) {
  struct Running {
    ServiceFunctions& functions;
    const TPServiceFunction* outer;
    // Runs on a throw too. Retired functions are dropped only once no outer call remains, as one
    // may still be executing.
    ~Running() {
      functions.running_ = outer;
      if (!outer) functions.retired_.clear();
    }
  } running{*this, running_};
  running_ = slot;
  (*slot)(info);
}

extern "C" int c_tpsrvinit(int, char**) {
  TPSrvInitFunc initf = cb_initf;
  if (!initf) return -1;
  // Stays -1 when the hook throws, since Guarded swallows the exception.
  int rc = -1;
  Guarded("init hook", "", [&] { rc = initf(); });
  return rc;
}

extern "C" void c_tpsrvdone(void) {
  TPSrvUninitFunc uninitf = cb_uninitf;
  if (uninitf) Guarded("done hook", "", uninitf);
}

}  // namespace atmi
