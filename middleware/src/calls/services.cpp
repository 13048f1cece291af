// Advertising services, running one call through its service, and tpreturn.
#include <cstdio>
#include <cstring>

#include "calls/drop_counts.hpp"
#include "calls/run_dir.hpp"
#include "calls/server_state.hpp"
#include "calls/tperrno.hpp"
#include "ubf/wire.h"

namespace kvt::calls {
namespace {

// The call that the calling thread is serving, while its service runs.
struct CallContext {
  std::vector<char>* out;
  char* request;  // the request buffer, wherever tprealloc moved it; freed after the call
  bool returned = false;
  char* reply_data = nullptr;  // the buffer given to tpreturn; freed after the call
  bool failed = false;         // tpreturn answered TPFAIL
  bool refused = false;        // tpreturn was refused: the caller gets TPESVCERR
};

thread_local CallContext* t_call = nullptr;

void AppendReply(const ReplyHead& head, const char* data, size_t len, std::vector<char>* out) {
  size_t at = out->size();
  out->resize(at + kReplyHeaderSize + len);
  EncodeReplyHead(out->data() + at, head, len);
  if (len) std::memcpy(out->data() + at + kReplyHeaderSize, data, len);
}

void CopyText(char* dst, size_t room, const char* src) {
  size_t n = std::strlen(src);
  if (n >= room) n = room - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// The checks and the publishing shared by both ways to advertise; `set` puts
// the function in the record.
template <typename SetFunction>
int Advertise(const char* svcname, const char* fname, SetFunction set) {
  if (!ValidServiceName(svcname) || std::strlen(svcname) > kMaxServiceNameLength || !fname ||
      !*fname || std::strlen(fname) > KVT_FNAME_LENGTH - 1)
    return Fail(TPEINVAL);
  Service wanted{svcname, fname};
  set(wanted);
  ServerState& st = State();
  if (const Service* s = FindService(svcname)) {
    if (s->func == wanted.func && s->entry == wanted.entry && s->ctx == wanted.ctx &&
        s->fname == fname)
      return 0;
    return Fail(TPEMATCH);
  }
  if (st.listening) {
    std::string err;
    if (!PublishService(svcname, &err)) {
      std::fprintf(stderr, "kvt: %s\n", err.c_str());
      return Fail(TPEOS);
    }
  }
  st.services.push_back(std::move(wanted));
  if (!FindStats(svcname)) st.stats.push_back(ServiceStats{svcname});
  return 0;
}

}  // namespace

char** CallRequest() {
  CallContext* ctx = t_call;
  return ctx ? &ctx->request : nullptr;
}

ServerState& State() {
  static ServerState state;
  return state;
}

const Service* FindService(const char* name) {
  for (const auto& s : State().services) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

ServiceStats* FindStats(const char* name) {
  for (auto& s : State().stats) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

bool PublishAll(std::string* err) {
  for (const auto& s : State().services) {
    if (!PublishService(s.name.c_str(), err)) return false;
  }
  return true;
}

void WithdrawAll() {
  for (const auto& s : State().services) UnpublishService(s.name.c_str());
}

void ResetServerState() { State() = ServerState{}; }

void AppendStatusReply(int32_t status, std::vector<char>* out) {
  AppendReply(ReplyHead{status, 0, 0}, nullptr, 0, out);
}

void DispatchCall(Request& req, std::vector<char>* out) {
  const Service* service = FindService(req.svc);
  if (!service) {
    if (req.data) tpfree(req.data);
    req.data = nullptr;
    // Only names advertised here are counted: a caller cannot add entries.
    if (ServiceStats* stats = FindStats(req.svc)) ++stats->passed_on;
    // A caller that kept its connection to this server from before the service
    // was withdrawn sends the request to a server that offers it, or finds none.
    AppendStatusReply(kStatusNotExecuted, out);
    return;
  }
  // The service may advertise or withdraw services, which moves the table.
  const ServiceFunction func = service->func;
  const ServiceEntry entry = service->entry;
  void* const entry_ctx = service->ctx;
  const std::string fname = service->fname;

  CallContext ctx{out, req.data};
  req.data = nullptr;
  t_call = &ctx;
  if (entry) {
    const KVT_SVCCALL call{req.svc,
                           fname.c_str(),
                           req.cltid,
                           ctx.request,
                           req.len,
                           static_cast<long>(req.flags),
                           static_cast<long>(req.appkey),
                           0,
                           entry_ctx};
    entry(&call);
  } else {
    TPSVCINFO info;
    std::memset(&info, 0, sizeof info);
    CopyText(info.name, sizeof info.name, req.svc);
    info.data = ctx.request;
    info.len = req.len;
    info.flags = static_cast<long>(req.flags);
    info.cd = 0;
    info.appkey = static_cast<long>(req.appkey);
    CopyText(info.cltid.clientdata, sizeof info.cltid.clientdata, req.cltid);
    CopyText(info.fname, sizeof info.fname, fname.c_str());
    func(&info);
  }
  t_call = nullptr;
  if (!ctx.returned) AppendStatusReply(TPESVCERR, out);
  if (ServiceStats* stats = FindStats(req.svc)) {
    ++stats->calls;
    if (!ctx.returned || ctx.refused) {
      ++stats->errors;
    } else if (ctx.failed) {
      ++stats->failed;
    }
  }
  if (ctx.reply_data && ctx.reply_data != ctx.request) tpfree(ctx.reply_data);
  if (ctx.request) tpfree(ctx.request);
}

}  // namespace kvt::calls

using namespace kvt::calls;

extern "C" {

long tpext_callwait_ms(void) { return static_cast<long>(State().call_wait_ms); }

int tpadvertise_full(const char* svcname, void (*func)(TPSVCINFO*), const char* fname) {
  if (!func) return Fail(TPEINVAL);
  return Advertise(svcname, fname, [func](Service& s) { s.func = func; });
}

int tpext_advertise_ctx(const char* svcname, void (*entry)(const KVT_SVCCALL*), void* ctx,
                        const char* fname) {
  if (!entry) return Fail(TPEINVAL);
  return Advertise(svcname, fname, [entry, ctx](Service& s) {
    s.entry = entry;
    s.ctx = ctx;
  });
}

int tpunadvertise(const char* svcname) {
  if (!svcname || !*svcname) return Fail(TPEINVAL);
  auto& services = State().services;
  for (auto it = services.begin(); it != services.end(); ++it) {
    if (it->name == svcname) {
      if (State().listening) UnpublishService(svcname);
      services.erase(it);
      return 0;
    }
  }
  return Fail(TPENOENT);
}

int tpext_otherservers(const char* svcname) {
  if (!ValidServiceName(svcname) || std::strlen(svcname) > kMaxServiceNameLength)
    return Fail(TPEINVAL);
  std::string err;
  int n = CountOtherServers(svcname, true, &err);
  return n < 0 ? Fail(TPEOS, err) : n;
}

int tpext_unadvertise_shared(const char* svcname) {
  if (!svcname || !*svcname) return Fail(TPEINVAL);
  auto& services = State().services;
  auto it = services.begin();
  while (it != services.end() && it->name != svcname) ++it;
  if (it == services.end()) return Fail(TPENOENT);
  std::string err;
  int withdrawn;
  if (State().listening) {
    withdrawn = WithdrawUnlessLast(svcname, false, &err);
  } else {
    // In the init hook nothing of ours is published yet: no link to take away,
    // and nothing in the run directory to make for it.
    const int others = CountOtherServers(svcname, true, &err);
    withdrawn = others < 0 ? -1 : others > 0 ? 1 : 0;
  }
  if (withdrawn < 0) return Fail(TPEOS, err);
  if (withdrawn == 0) return 0;
  CountDrop(Drop::kWithdrawnShared);
  services.erase(it);
  return 1;
}

void tpreturn(int rval, long rcode, char* data, long len, long flags) {
  (void)len;  // a UBF buffer knows its own length
  (void)flags;
  CallContext* ctx = t_call;
  if (!ctx || ctx->returned) {
    Fail(TPEPROTO);
    return;
  }
  ctx->returned = true;
  long wire = data ? kvt_ubf_wire_size(data) : 0;
  if (wire > 0) ctx->reply_data = data;
  // A reply too large for one frame would be cut off by the client: refuse it here.
  if ((rval != TPSUCCESS && rval != TPFAIL) || wire < 0 ||
      static_cast<size_t>(wire) > kMaxFrameSize - kReplyHeaderSize) {
    ctx->refused = true;
    AppendStatusReply(TPESVCERR, ctx->out);
    return;
  }
  ctx->failed = rval == TPFAIL;
  AppendReply(ReplyHead{kStatusReplied, rval, rcode}, data, static_cast<size_t>(wire), ctx->out);
}

}  // extern "C"
