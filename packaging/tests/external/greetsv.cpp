// greetsv: answers GREET with a greeting for F_NAME.
#include <cstdio>
#include <string>

#include "atmi/atmisrv.hpp"
#include "atmi/typed_ubf.hpp"
#include "greet.fd.h"
#include "options/options.hpp"

// Refers to the option's own cell, so the value that Parse stores later, in Init, is the one GREET
// uses.
const std::string& greeting = options::String({"-g", "--greeting"}, "hello", "The greeting");

void GREET(atmi::TPSVCINFO& svc) {
  atmi::TypedUBF ub(svc.Data);
  auto [name, err] = ub.BGetString(F_NAME, 0);
  // Skipped when the name could not be read, keeping that first error; the name Ann with the
  // default gives "hello, Ann".
  if (!err) err = ub.BChg(F_GREETING, 0, greeting + ", " + name);
  atmi::TpReturn(err ? TPFAIL : TPSUCCESS, 0, ub, 0);
}

int Init() {
  options::Parse();
  if (atmi::ATMIError err = atmi::TpAdvertise("GREET", "GREET", GREET)) {
    std::printf("%s\n", err.Error().c_str());
    return -1;
  }
  std::printf("greetsv: serving GREET\n");
  std::fflush(stdout);
  return 0;
}

int main() { return atmi::TpRun(Init, nullptr) ? 1 : 0; }
