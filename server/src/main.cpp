// heatrecsv: records temperature readings sent to the HEATREC service.
#include <cstdio>

#include "heatrecsv.hpp"

int main() {
  // Lines are written out in batches, by the serving loop before it waits for
  // the next request, rather than one system call each.
  static char out_area[64 * 1024];
  std::setvbuf(stdout, out_area, _IOFBF, sizeof out_area);
  // A server that failed to start must not look like a clean stop to whoever
  // started it; the error itself is not printed.
  atmi::ATMIError err = atmi::TpRun(Init, Uninit);
  return err ? 1 : 0;
}
