// heatrecsv: records temperature readings sent to the HEATREC service.
#include <cstdio>
#include <string>
#include <vector>

#include "heatrecsv.hpp"
#include "hide_password.hpp"
#include "journal.hpp"
#include "options/command_line.hpp"

int main(int argc, char** argv) {
  // Lines are written out in batches, a few milliseconds after they are
  // printed (the middleware sees to it), rather than one system call each.
  static char out_area[64 * 1024];
  std::setvbuf(stdout, out_area, _IOFBF, sizeof out_area);
  // Before the first line: whether the lines go to the journal, with priorities.
  journal::Detect();
  // The option library and the server main work on copies of the arguments
  // (so they need no /proc), which frees the originals to lose the password.
  options::SetCommandLine(argc, argv);
  atmi::SetProcessArgs(std::vector<std::string>(argv, argv + argc));
  HidePasswords(argc, argv);
  // A server that failed to start must not look like a clean stop to whoever
  // started it; the error itself is not printed.
  atmi::ATMIError err = atmi::TpRun(Init, Uninit);
  return err ? 1 : 0;
}
