// kvt_run_server: a server's life. Its options, then listening, the stop signals
// and publishing, the init hook, the event loop with the request server on it,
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

void ReadOptions(int argc, char** argv) {
  for (int i = 1; i < argc && argv[i]; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    if (arg == "-r" && i + 1 < argc && argv[i + 1] && std::string(argv[i + 1]) != "--") {
      SetRunDirOverride(argv[++i]);
    } else if (arg.size() > 2 && arg.compare(0, 2, "-r") == 0) {
      SetRunDirOverride(arg.substr(2));
    } else {
      WarnIgnored(arg);
    }
  }
}

bool Start(RequestServer& served, EventLoop& loop, std::string* err) {
  // A server must not find out at its first call that it cannot name fields.
  if (!ubf::CheckProcessFieldTable(err)) return false;
  return served.Listen(err) && loop.Open(err) && StartOutputFlusher(err) && served.Publish(err);
}

// Whatever Start got to is undone, so that a later kvt_main in this process
// starts afresh.
void Forget() {
  ResetServerState();
  SetRunDirOverride("");
}

}  // namespace
}  // namespace kvt::calls

extern "C" int kvt_run_server(int argc, char** argv, int (*init)(int, char**), void (*done)(void)) {
  using namespace kvt::calls;
  ReadOptions(argc, argv);
  EventLoop loop;
  RequestServer served(loop);
  std::string err;
  if (!Start(served, loop, &err)) {
    std::fprintf(stderr, "kvt: server cannot start: %s\n", err.c_str());
    served.Stop();
    StopOutputFlusher();
    loop.Close();
    Forget();
    return 1;
  }
  int init_rc = 0;
  if (init) {
    try {
      init_rc = init(argc, argv);
    } catch (...) {
      std::fprintf(stderr, "kvt: init hook ended with an exception\n");
      init_rc = -1;
    }
  }
  int result = init_rc == 0 ? loop.Run(served) : 1;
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
