// Request frames as a server receives them. Odd first bytes take the input as
// it stands; even ones wrap the rest in a consistent header (lengths from the
// next two bytes, and a deadline when bit 1 of the first is set), so the fuzzer
// spends its time on names and buffer bytes too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "calls/frame.hpp"
#include "kvt/calls.h"
#include "ubf/alloc.hpp"

using namespace kvt::calls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  std::string frame;
  if (size >= 3 && (data[0] & 1) == 0) {
    size_t svc_len = data[1] % 32, cltid_len = data[2] % 100;
    size_t rest = size - 3;
    if (svc_len > rest) svc_len = rest;
    if (cltid_len > rest - svc_len) cltid_len = rest - svc_len;
    int64_t deadline_ms = (data[0] & 2) ? 1 + data[0] : 0;
    frame.assign(kMaxRequestHeadSize + rest, '\0');
    frame.resize(EncodeRequestHead(frame.data(), bytes + 3, svc_len, bytes + 3 + svc_len, cltid_len,
                                   0, 0, deadline_ms, rest - svc_len - cltid_len));
    frame.append(bytes + 3 + svc_len + cltid_len, rest - svc_len - cltid_len);
  } else {
    frame.assign(bytes, size);
  }
  size_t total = 0;
  CheckRequestFrame(frame.data(), frame.size(), &total);
  CheckReplyFrame(frame.data(), frame.size(), &total);
  RequestHead head;
  ParseRequestHead(frame.data(), frame.size(), &head);
  Request req;
  if (ParseRequest(frame.data(), frame.size(), &req) == ParseResult::kOk && req.data)
    kvt::ubf::FreeBuffer(req.data);
  return 0;
}
