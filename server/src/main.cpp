// heatrecsv: records temperature readings sent to the HEATREC service.
#include <cstdio>

#include "heatrecsv.hpp"

int main() {
  // Each diagnostic line must show up as it is written, also in a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A server that failed to start must not look like a clean stop to whoever
  // started it; the error itself is not printed.
  atmi::ATMIError err = atmi::TpRun(Init, Uninit);
  return err ? 1 : 0;
}
