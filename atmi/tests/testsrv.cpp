// A small server on the binding, run by the tests as a real process under the
// middleware. Its behaviour is chosen by the word after "--":
//   serve   init and done hooks, the services below
//   nodone  as serve, without a done hook
//   noinit  no init hook
//   failinit  an init hook that answers -1
//   loop    a periodic callback that writes to a pipe whose read end is polled
// It prints each step on standard output, and "TpRun: ..." at the end.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "atmi/atmisrv.hpp"
#include "atmi/typed_ubf.hpp"
#include "test_fields.hpp"

using namespace atmitest;

namespace {

std::string Mode() {
  auto args = atmi::ProcessArgs();
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--") return args[i + 1];
  return "serve";
}

// Answers with what the call looked like and which function ran.
void Answer(atmi::TPSVCINFO& svc, const char* func) {
  atmi::TypedUBF ub(svc.Data);
  atmi::UBFError err;
  for (auto [id, v] : {std::pair<int, atmi::UBFInput>{T_NAME, svc.Name},
                       {T_FNAME, svc.Fname},
                       {T_CLTID, svc.Cltid},
                       {T_FLAGS, svc.Flags},
                       {T_APPKEY, svc.Appkey},
                       {T_FUNC, std::string(func)}}) {
    if (!err) err = ub.BChg(id, 0, v);
  }
  if (err) std::printf("answer failed: %s\n", err.Error().c_str());
  atmi::TpReturn(err ? TPFAIL : TPSUCCESS, 0, ub, 0);
}

void Echo(atmi::TPSVCINFO& svc) { Answer(svc, "echo"); }
void First(atmi::TPSVCINFO& svc) { Answer(svc, "first"); }
void Second(atmi::TPSVCINFO& svc) { Answer(svc, "second"); }

// Grows the request buffer, fills the new room and returns it.
void Grow(atmi::TPSVCINFO& svc) {
  long old_len = svc.Data.C_len;
  atmi::TypedUBF ub(svc.Data);
  if (atmi::ATMIError err = ub.TpRealloc(old_len + 100000)) {
    std::printf("TpRealloc failed: %s\n", err.Error().c_str());
    atmi::TpReturn(TPFAIL, 0, ub, 0);
    return;
  }
  atmi::UBFError err = ub.BChg(T_BIG, 0, std::vector<uint8_t>(60000, 0x5a));
  if (!err) err = ub.BChg(T_CLEN, 0, int64_t{svc.Data.C_len});
  atmi::TpReturn(err ? TPFAIL : TPSUCCESS, 0, ub, 0);
}

void Fail(atmi::TPSVCINFO& svc) { atmi::TpReturn(TPFAIL, 0, svc.Data, 0); }

int Init() {
  std::printf("init called\n");
  auto report = [](const char* what, const atmi::ATMIError& err) {
    std::printf("%s: %s\n", what, err ? err.Error().c_str() : "ok");
  };
  report("advertise SVC_A", atmi::TpAdvertise("SVC_A", "echo", Echo));
  report("advertise SVC_B", atmi::TpAdvertise("SVC_B", "echo", Echo));
  report("advertise SVC_R1", atmi::TpAdvertise("SVC_R1", "first", First));
  report("advertise SVC_R2", atmi::TpAdvertise("SVC_R2", "first", Second));
  report("advertise SVC_GROW", atmi::TpAdvertise("SVC_GROW", "grow", Grow));
  report("advertise SVC_FAIL", atmi::TpAdvertise("SVC_FAIL", "fail", Fail));
  report("advertise nil", atmi::TpAdvertise("SVC_NIL", "nil", nullptr));
  // Refused by the middleware (no service name): "echo" keeps its function.
  report("advertise bad", atmi::TpAdvertise("", "echo", Second));
  std::printf("ready\n");
  return 0;
}

void Uninit() { std::printf("done called\n"); }

// The periodic callback fires once, writes a byte and removes itself; the
// poller sees the byte with its own ptr1 and removes itself too.
int LoopInit() {
  static int fds[2];
  if (pipe(fds) != 0) return -1;
  atmi::ATMIError err = atmi::TpExtAddPeriodCb(1, [] {
    std::printf("period fired\n");
    atmi::ATMIError del = atmi::TpExtDelPeriodCb();
    if (del || write(fds[1], "x", 1) != 1) return -1;
    return 0;
  });
  if (!err)
    err = atmi::TpExtAddPollerFd(
        fds[0], POLLIN, std::string("mine"), [](int fd, uint32_t events, const std::any& ptr1) {
          char c;
          if (read(fd, &c, 1) != 1) return -1;
          std::printf("poll event %c %s %s\n", c, events & POLLIN ? "POLLIN" : "?",
                      std::any_cast<std::string>(ptr1).c_str());
          return atmi::TpExtDelPollerFd(fd) ? -1 : 0;
        });
  std::printf("loop set: %s\nready\n", err ? err.Error().c_str() : "ok");
  return err ? -1 : 0;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string mode = Mode();
  atmi::ATMIError err;
  if (mode == "noinit") {
    err = atmi::TpRun(nullptr, Uninit);
  } else if (mode == "failinit") {
    err = atmi::TpRun(
        [] {
          std::printf("init called\n");
          return -1;
        },
        Uninit);
  } else if (mode == "loop") {
    err = atmi::TpRun(LoopInit, Uninit);
  } else if (mode == "nodone") {
    err = atmi::TpRun(Init, nullptr);
  } else {
    err = atmi::TpRun(Init, Uninit);
  }
  std::printf("TpRun: %s\n", err ? err.Error().c_str() : "ok");
  return 0;
}
