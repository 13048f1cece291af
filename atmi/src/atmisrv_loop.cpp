// Periodic callback and descriptor pollers. The binding's registry changes only
// after the middleware accepted the change, so the middleware never calls an
// entry for which there is no callback.
#include <cstdio>
#include <string>

#include "atmi/atmisrv.hpp"
#include "atmisrv_entries.hpp"
#include "guarded.hpp"

namespace atmi {
namespace {

ATMIError NoCallback() { return ATMIError(TPEINVAL, "Callback function must not be nil!"); }

}  // namespace

ATMIError TpExtAddPeriodCb(int secs, TPPeriodCallback cb) {
  if (!cb) return NoCallback();
  if (tpext_addperiodcb(secs, c_periodcallback) != 0) return NewAtmiError();
  cb_priod = std::move(cb);
  return ATMIError();
}

ATMIError TpExtDelPeriodCb() {
  if (tpext_delperiodcb() != 0) return NewAtmiError();
  cb_priod = nullptr;
  return ATMIError();
}

ATMIError TpExtAddPollerFd(int fd, uint32_t events, std::any ptr1, TPPollerFdCallback cb) {
  if (!cb) return NoCallback();
  // The middleware's private pointer stays unused: ptr1 is the binding's own.
  if (tpext_addpollerfd(fd, events, nullptr, c_pollevent) != 0) return NewAtmiError();
  funcpollers[fd] = fdpollcallback{std::move(cb), std::move(ptr1)};
  return ATMIError();
}

ATMIError TpExtDelPollerFd(int fd) {
  if (tpext_delpollerfd(fd) != 0) return NewAtmiError();
  funcpollers.erase(fd);
  return ATMIError();
}

ATMIError TpExtDelB4PollCb() {
  if (tpext_delb4pollcb() != 0) return NewAtmiError();
  return ATMIError();
}

extern "C" int c_periodcallback(void) {
  // A copy, so the callback may replace or remove itself while it runs.
  TPPeriodCallback cb = cb_priod;
  if (!cb) return 0;
  int rc = -1;
  Guarded("periodic callback", "", [&] { rc = cb(); });
  return rc;
}

extern "C" int c_pollevent(int fd, uint32_t events, void*) {
  auto it = funcpollers.find(fd);
  if (it == funcpollers.end() || !it->second.cb) {
    std::fprintf(stderr, "atmi: poll event for descriptor %d without a callback\n", fd);
    return 0;
  }
  // A copy, so the callback may remove or replace its own record while it runs.
  fdpollcallback rec = it->second;
  int rc = -1;
  Guarded("poll callback of descriptor " + std::to_string(fd), "",
          [&] { rc = rec.cb(fd, events, rec.ptr1); });
  return rc;
}

}  // namespace atmi
