#include "atmi/atmisrv.hpp"

#include <cstdio>
#include <exception>

namespace atmi {

TPSrvInitFunc cb_initf;
TPSrvUninitFunc cb_uninitf;
TPPeriodCallback cb_priod;
std::unordered_map<std::string, TPServiceFunction> funcmaps;
std::unordered_map<int, fdpollcallback> funcpollers;

ATMIError TpRun(TPSrvInitFunc initf, TPSrvUninitFunc uninitf) {
  G_tpsvrinit__ = c_tpsrvinit;
  G_tpsvrdone__ = c_tpsrvdone;
  funcmaps = {};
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

  if (kvt_main(static_cast<int>(args.size()), argv.data()) != 0)
    err = ATMIError(TPESYSTEM, "ATMI Server failed");
  return err;
}

extern "C" int c_tpsrvinit(int, char**) {
  TPSrvInitFunc initf = cb_initf;
  if (!initf) return -1;
  try {
    return initf();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "atmi: init hook failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "atmi: init hook failed\n");
  }
  return -1;
}

extern "C" void c_tpsrvdone(void) {
  TPSrvUninitFunc uninitf = cb_uninitf;
  if (!uninitf) return;
  try {
    uninitf();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "atmi: done hook failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "atmi: done hook failed\n");
  }
}

}  // namespace atmi
