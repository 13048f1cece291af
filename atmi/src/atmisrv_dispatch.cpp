/*
 * Connects advertised services to the program's functions and sends replies. TpAdvertise gives the
 * middleware the address of a function slot as context; c_svcentry gets it back with each call,
 * copies the call into a TPSVCINFO and runs the slot's function under Guarded. A call whose
 * function is absent or throws is answered through FailCall.
 */
#include <cstdio>
#include <deque>

#include "atmi/atmisrv.hpp"
#include "atmisrv_entries.hpp"
#include "guarded.hpp"

namespace atmi {
namespace {

// Names handed to the middleware stay alive for the life of the process,
// whatever the middleware does with the pointers. A service offered again and
// again keeps the one copy of its names.
const char* KeepName(const std::string& name) {
  // A deque never moves its elements when it grows at the end, so c_str() pointers handed out
  // earlier stay valid.
  static std::deque<std::string> names;
  for (const std::string& kept : names) {
    if (kept == name) return kept.c_str();
  }
  return names.emplace_back(name).c_str();
}

void FailCall(const KVT_SVCCALL& call) { tpreturn(TPFAIL, 0, call.data, call.len, 0); }

}  // namespace

ATMIError TpAdvertise(const std::string& svcname, const std::string& funcname,
                      TPServiceFunction fptr) {
  if (!fptr) return ATMIError(TPEINVAL, "Service function must not be nil!");
  const char* svc = KeepName(svcname);
  const char* fname = KeepName(funcname);
  TPServiceFunction* slot = funcmaps.Slot(funcname);
  // The slot must exist first because its address is registered here. The function goes in only
  // after acceptance, so a refusal leaves an earlier function in place, or a new slot empty.
  if (tpext_advertise_ctx(svc, c_svcentry, slot, fname) != 0) return NewAtmiError();
  funcmaps.Set(slot, std::move(fptr));
  return ATMIError();
}

std::pair<bool, ATMIError> TpUnadvertiseShared(const std::string& svcname) {
  const int withdrawn = tpext_unadvertise_shared(svcname.c_str());
  if (withdrawn < 0) return {false, NewAtmiError()};
  // A result of 0 is no error: it gives false with a null error, meaning the service was kept.
  return {withdrawn == 1, ATMIError()};
}

std::pair<int, ATMIError> TpOtherServers(const std::string& svcname) {
  const int n = tpext_otherservers(svcname.c_str());
  if (n < 0) return {0, NewAtmiError()};
  return {n, ATMIError()};
}

void TpReturn(int rval, int64_t rcode, TypedBuffer& tb, int64_t flags) {
  ATMIBuf& buf = tb.GetBuf();
  tpreturn(rval, static_cast<long>(rcode), buf.C_ptr, buf.C_len, static_cast<long>(flags));
}

extern "C" void c_svcentry(const KVT_SVCCALL* call) {
  if (call == nullptr || call->ctx == nullptr) return;
  TPSVCINFO info;
  info.Name = call->name;
  info.Data = ATMIBuf(call->data, call->len);
  info.Flags = call->flags;
  info.Cd = call->cd;
  info.Cltid = call->cltid;
  info.Appkey = call->appkey;
  info.Fname = call->fname;

  const auto* slot = static_cast<const TPServiceFunction*>(call->ctx);
  // Clear empties slots without removing them, so an address registered earlier can lead to an
  // empty function.
  if (!*slot) {
    std::fprintf(stderr,
                 "atmi: no function for function name \"%s\" (service \"%s\"): call failed\n",
                 info.Fname.c_str(), info.Name.c_str());
    FailCall(*call);
    return;
  }
  auto what = [&] { return "service \"" + info.Name + "\""; };
  // The failure reply uses the middleware's own record, so changes the function made to info.Data
  // do not affect it.
  if (!Guarded(what, "", [&] { funcmaps.Run(slot, info); })) FailCall(*call);
}

}  // namespace atmi
