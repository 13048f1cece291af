#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>

#include "atmi/atmisrv.hpp"

namespace atmi {
namespace {

// Names handed to tpadvertise_full stay alive for the life of the process,
// whatever the middleware does with the pointers.
const char* KeepName(const std::string& name) {
  static std::deque<std::string> names;
  return names.emplace_back(name).c_str();
}

// Text of a fixed-size array of the middleware's record, up to its first zero
// byte and never beyond the array.
template <size_t N>
std::string ArrayText(const char (&arr)[N]) {
  return std::string(arr, strnlen(arr, N));
}

void FailCall(::TPSVCINFO* svcinfo) { tpreturn(TPFAIL, 0, svcinfo->data, svcinfo->len, 0); }

}  // namespace

ATMIError TpAdvertise(const std::string& svcname, const std::string& funcname,
                      TPServiceFunction fptr) {
  if (!fptr) return ATMIError(TPEINVAL, "Service function must not be nil!");
  const char* svc = KeepName(svcname);
  const char* fname = KeepName(funcname);
  if (tpadvertise_full(svc, c_svcentry, fname) != 0) return NewAtmiError();
  funcmaps[funcname] = std::move(fptr);
  return ATMIError();
}

void TpReturn(int rval, int64_t rcode, TypedBuffer& tb, int64_t flags) {
  ATMIBuf& buf = tb.GetBuf();
  tpreturn(rval, static_cast<long>(rcode), buf.C_ptr, buf.C_len, static_cast<long>(flags));
}

extern "C" void c_svcentry(::TPSVCINFO* svcinfo) {
  if (svcinfo == nullptr) return;
  TPSVCINFO info;
  info.Cd = svcinfo->cd;
  info.Flags = svcinfo->flags;
  info.Appkey = svcinfo->appkey;
  info.Name = ArrayText(svcinfo->name);
  info.Fname = ArrayText(svcinfo->fname);
  info.Cltid = ArrayText(svcinfo->cltid.clientdata);
  info.Data = ATMIBuf(svcinfo->data, svcinfo->len);

  auto it = funcmaps.find(info.Fname);
  if (it == funcmaps.end() || !it->second) {
    std::fprintf(stderr,
                 "atmi: no function for function name \"%s\" (service \"%s\"): call failed\n",
                 info.Fname.c_str(), info.Name.c_str());
    FailCall(svcinfo);
    return;
  }
  // A copy, so the function may re-advertise its own function name while it runs.
  TPServiceFunction fn = it->second;
  try {
    fn(info);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "atmi: service \"%s\" failed: %s\n", info.Name.c_str(), e.what());
    FailCall(svcinfo);
  } catch (...) {
    std::fprintf(stderr, "atmi: service \"%s\" failed\n", info.Name.c_str());
    FailCall(svcinfo);
  }
}

}  // namespace atmi
