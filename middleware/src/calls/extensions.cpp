// Loop extensions: the periodic callback, watched descriptors and the
// before-poll callback, registered with this process's server loop.
#include "calls/server_state.hpp"
#include "calls/tperrno.hpp"

using namespace kvt::calls;

extern "C" {

int tpext_addperiodcb(int secs, int (*p_periodcb)(void)) {
  if (secs <= 0 || !p_periodcb) return Fail(TPEINVAL);
  ServerState& st = State();
  st.period_cb = p_periodcb;
  st.period_secs = secs;
  // The first turn comes a full period from now: 5 seconds registered at 12000 ms is due at 17000.
  // A second registration replaces the callback and restarts the wait.
  st.period_due_ms = MonotonicMs() + static_cast<int64_t>(secs) * 1000;
  return 0;
}

int tpext_delperiodcb(void) {
  State().period_cb = nullptr;
  State().period_secs = 0;
  return 0;
}

int tpext_addpollerfd(int fd, uint32_t events, void* ptr1,
                      int (*p_pollevent)(int fd, uint32_t events, void* ptr1)) {
  if (fd < 0 || !p_pollevent) return Fail(TPEINVAL);
  for (auto& p : State().pollers) {
    // One entry per descriptor: registering it again replaces events, pointer and callback in
    // place.
    if (p.fd == fd) {
      p = Poller{fd, events, ptr1, p_pollevent};
      return 0;
    }
  }
  State().pollers.push_back(Poller{fd, events, ptr1, p_pollevent});
  return 0;
}

int tpext_delpollerfd(int fd) {
  auto& pollers = State().pollers;
  for (auto it = pollers.begin(); it != pollers.end(); ++it) {
    if (it->fd == fd) {
      // The erase invalidates the iterator, so the loop ends here; no second entry can exist, as
      // tpext_addpollerfd replaces duplicates.
      pollers.erase(it);
      return 0;
    }
  }
  return Fail(TPEINVAL);
}

int tpext_addb4pollcb(int (*p_b4pollcb)(void)) {
  if (!p_b4pollcb) return Fail(TPEINVAL);
  State().b4poll_cb = p_b4pollcb;
  return 0;
}

int tpext_delb4pollcb(void) {
  // Succeeds even when no callback was set.
  State().b4poll_cb = nullptr;
  return 0;
}

}  // extern "C"
