// kvt_run_server: a server's life. Its options, the stop signals, the init hook,
// then listening and publishing, the event loop with the request server on it,
// the stop, and the done hook.
#include <cstdio>
#include <string>

#include "calls/event_loop.hpp"
#include "calls/output_flush.hpp"
#include "calls/request_server.hpp"
#include "calls/run_dir.hpp"
#include "calls/server_state.hpp"
#include "kvt/calls.h"
#include "ubf/fieldtable.hpp"

namespace kvt::calls {
namespace {

void RunDone(void (*done)(void)) {
  if (!done) return;
  try {
    done();
  } catch (...) {
    std::fprintf(stderr, "kvt: done hook ended with an exception\n");
  }
}

// An argument the runtime does not know may be a value meant for the program that
// stood on the wrong side of "--", a password among them: name only the option, and
// with its bytes escaped, so the warning neither leaks a value nor forges a line.
static void WarnIgnored(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') {
    std::fprintf(stderr, "kvt: ignoring a server argument that is no option\n");
    return;
  }
  std::string name = arg.compare(0, 2, "--") == 0 ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
  std::string shown;
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch >= 0x7f || ch == '\\' || ch == '"') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\%02x", ch);
      shown += hex;
    } else {
      shown += static_cast<char>(ch);
    }
  }
  std::fprintf(stderr, "kvt: ignoring unknown server option \"%s\"\n", shown.c_str());
}

// What stands before "--" is the runtime's. Whoever types --help there is shown
// these, and where the program's own options are; true when one was asked for
// and answered, and the server is not to start.
bool ReadOptions(int argc, char** argv) {
  const std::string full = argc > 0 && argv[0] ? argv[0] : "server";
  const std::string prog = full.substr(full.find_last_of('/') + 1);
  for (int i = 1; i < argc && argv[i]; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") {
      std::printf(
          "Usage: %s [-r RUNDIR] [-- PROGRAM OPTIONS...]\n"
          "Serves under heatrec's middleware runtime. Its own options stand before \"--\":\n"
          "  -r RUNDIR   the run directory in which servers and callers meet\n"
          "              (default: $KVT_RUNDIR, else /tmp/kvt-<uid>)\n"
          "  -h, --help  show this text\n"
          "  --version   show the version\n"
          "The program's own options follow \"--\"; \"%s -- --help\" lists them.\n",
          prog.c_str(), prog.c_str());
      return true;
    }
    if (arg == "--version") {
      std::printf("%s (heatrec) %s\n", prog.c_str(), HEATREC_VERSION);
      return true;
    }
    if (arg == "-r" && i + 1 < argc && argv[i + 1] && std::string(argv[i + 1]) != "--") {
      SetRunDirOverride(argv[++i]);
    } else if (arg.size() > 2 && arg.compare(0, 2, "-r") == 0) {
      SetRunDirOverride(arg.substr(2));
    } else {
      WarnIgnored(arg);
    }
  }
  return false;
}

// What the server needs before its init hook runs; none of it is seen by others.
bool Prepare(EventLoop& loop, std::string* err) {
  // A server must not find out at its first call that it cannot name fields.
  if (!ubf::CheckProcessFieldTable(err)) return false;
  return loop.Open(err) && StartOutputFlusher(err);
}

// Only once the init hook has said yes: the run directory, the socket and the
// links of what the hook advertised. A hook that ends the process, or fails,
// thus leaves nothing behind for callers or other servers to find.
bool Publish(RequestServer& served, std::string* err) {
  return served.Listen(err) && served.Publish(err);
}

// The init hook may wait long (on a database that does not answer, say): its
// lines go out as a call's do, and are not held in the buffer until it ends.
int RunInit(int (*init)(int, char**), int argc, char** argv) {
  if (!init) return 0;
  CallStarting();
  int rc;
  try {
    rc = init(argc, argv);
  } catch (...) {
    std::fprintf(stderr, "kvt: init hook ended with an exception\n");
    rc = -1;
  }
  CallEnded();
  return rc;
}

// Whatever the start got to is undone, so that a later kvt_main in this process
// starts afresh.
void Forget() {
  ResetServerState();
  SetRunDirOverride("");
}

}  // namespace
}  // namespace kvt::calls

extern "C" int kvt_run_server(int argc, char** argv, int (*init)(int, char**), void (*done)(void)) {
  using namespace kvt::calls;
  if (ReadOptions(argc, argv)) {
    std::fflush(stdout);
    Forget();
    return 0;
  }
  EventLoop loop;
  RequestServer served(loop);
  std::string err;
  if (!Prepare(loop, &err)) {
    std::fprintf(stderr, "kvt: server cannot start: %s\n", err.c_str());
    StopOutputFlusher();
    loop.Close();
    Forget();
    return 1;
  }
  int result = 1;
  if (RunInit(init, argc, argv) == 0) {
    if (Publish(served, &err)) {
      result = loop.Run(served);
    } else {
      std::fprintf(stderr, "kvt: server cannot start: %s\n", err.c_str());
    }
  }
  // Before the stop, which may take seconds to hand out the last replies.
  FlushOutput();
  served.Stop();
  RunDone(done);
  // Once the stop signals are the program's again, one may end it at once.
  StopOutputFlusher();
  std::fflush(nullptr);
  // Only after the done hook: a second SIGTERM while it runs must not end the process.
  loop.Close();
  Forget();
  return result;
}

extern "C" int kvt_main(int argc, char** argv) {
  return kvt_run_server(argc, argv, nullptr, nullptr);
}
