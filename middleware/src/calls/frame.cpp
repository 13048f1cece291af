/*
 * Checks, reads and writes the frames of the call protocol, working on plain bytes and keeping no
 * state between calls. CheckRequestFrame and CheckReplyFrame tell from a stream's first bytes
 * whether a frame is whole; ParseRequestHead then turns a whole request into lengths and offsets,
 * from which MakeRequest copies the names and builds the buffer. The encoders store at the same
 * fixed offsets that the readers load from, so the two sides must change together.
 */
#include "calls/frame.hpp"

#include <cstring>

#include "ubf/wire.h"

namespace kvt::calls {
namespace {

template <typename T>
T Load(const char* p) {
  // Copied rather than cast, since a field may lie at any alignment in the caller's buffer.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void Store(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

FrameCheck CheckFrame(const char* bytes, size_t n, uint32_t magic, size_t header_size,
                      size_t* total) {
  // Judged from four bytes on, so a stream with the wrong magic is refused without waiting for its
  // length.
  if (n >= 4 && Load<uint32_t>(bytes) != magic) return FrameCheck::kBad;
  if (n < 8) return FrameCheck::kIncomplete;
  size_t len = Load<uint32_t>(bytes + 4);
  // The lower bound makes kComplete imply a whole header, so the loads at fixed offsets stay
  // inside the frame.
  if (len < header_size || len > kMaxFrameSize) return FrameCheck::kBad;
  *total = len;
  return n >= len ? FrameCheck::kComplete : FrameCheck::kIncomplete;
}

}  // namespace

FrameCheck CheckRequestFrame(const char* bytes, size_t n, size_t* total) {
  if (n >= 4 && Load<uint32_t>(bytes) == kStatusMagic) {
    if (n < 8) return FrameCheck::kIncomplete;
    if (Load<uint32_t>(bytes + 4) != kStatusQuerySize) return FrameCheck::kBad;
    *total = kStatusQuerySize;
    return FrameCheck::kComplete;
  }
  return CheckFrame(bytes, n, kRequestMagic, kRequestHeaderSize, total);
}

bool IsStatusQuery(const char* bytes, size_t n) {
  return n == kStatusQuerySize && Load<uint32_t>(bytes) == kStatusMagic &&
         Load<uint32_t>(bytes + 4) == kStatusQuerySize;
}

void EncodeStatusQuery(char* out) {
  Store<uint32_t>(out, kStatusMagic);
  Store<uint32_t>(out + 4, static_cast<uint32_t>(kStatusQuerySize));
}

FrameCheck CheckReplyFrame(const char* bytes, size_t n, size_t* total) {
  return CheckFrame(bytes, n, kReplyMagic, kReplyHeaderSize, total);
}

ParseResult ParseRequestHead(const char* bytes, size_t n, RequestHead* h) {
  size_t total = 0;
  // A status query passes CheckRequestFrame but ends here: its total is 8, while n is at least 28.
  // Bytes after the frame are refused the same way.
  if (n < kRequestHeaderSize || CheckRequestFrame(bytes, n, &total) != FrameCheck::kComplete ||
      total != n)
    return ParseResult::kBadHeader;
  const uint16_t options = Load<uint16_t>(bytes + 26);
  if (options & ~(kRequestHasDeadline | kRequestRetiredKeep)) return ParseResult::kBadHeader;
  size_t fixed = kRequestHeaderSize;
  h->total = n;
  h->flags = Load<int64_t>(bytes + 8);
  h->appkey = Load<int64_t>(bytes + 16);
  h->deadline_ms = 0;
  if (options & kRequestHasDeadline) {
    fixed += kRequestDeadlineSize;
    if (fixed > n) return ParseResult::kBadHeader;
    h->deadline_ms = Load<int64_t>(bytes + kRequestHeaderSize);
    if (h->deadline_ms <= 0) return ParseResult::kBadHeader;
  }
  // Through unsigned char, or a length of 128 or more could turn negative where char is signed and
  // become a huge size_t.
  h->svc_len = static_cast<unsigned char>(bytes[24]);
  h->cltid_len = static_cast<unsigned char>(bytes[25]);
  // Must come before the memchr calls below, which trust these lengths. With a deadline, a 5-byte
  // service name and a 3-byte client id, the names start at 36 and 41 and the data at 44.
  if (fixed + h->svc_len + h->cltid_len > n) return ParseResult::kBadHeader;
  h->svc_off = fixed;
  h->cltid_off = fixed + h->svc_len;
  if (h->svc_len == 0 || h->svc_len > kMaxServiceNameLength ||
      std::memchr(bytes + h->svc_off, '\0', h->svc_len))
    return ParseResult::kBadName;
  if (h->cltid_len > kMaxClientIdLength || std::memchr(bytes + h->cltid_off, '\0', h->cltid_len))
    return ParseResult::kBadClientId;
  h->data_off = h->cltid_off + h->cltid_len;
  return ParseResult::kOk;
}

ParseResult MakeRequest(const char* bytes, const RequestHead& h, Request* out) {
  out->data = nullptr;
  out->len = 0;
  // Cannot wrap: ParseRequestHead has made sure that data_off is at most total.
  const size_t data_len = h.total - h.data_off;
  if (data_len > 0) {
    out->data = kvt_ubf_from_wire(bytes + h.data_off, static_cast<long>(data_len));
    if (!out->data) return ParseResult::kBadData;
    out->len = static_cast<long>(data_len);
  }
  std::memcpy(out->svc, bytes + h.svc_off, h.svc_len);
  out->svc[h.svc_len] = '\0';
  std::memcpy(out->cltid, bytes + h.cltid_off, h.cltid_len);
  out->cltid[h.cltid_len] = '\0';
  out->flags = h.flags;
  out->appkey = h.appkey;
  out->deadline_ms = h.deadline_ms;
  return ParseResult::kOk;
}

ParseResult ParseRequest(const char* bytes, size_t n, Request* out) {
  // Cleared first, because a header that fails to parse returns without MakeRequest touching *out.
  out->data = nullptr;
  out->len = 0;
  out->deadline_ms = 0;
  RequestHead h;
  ParseResult r = ParseRequestHead(bytes, n, &h);
  return r == ParseResult::kOk ? MakeRequest(bytes, h, out) : r;
}

size_t EncodeRequestHead(char* out, const char* svc, size_t svc_len, const char* cltid,
                         size_t cltid_len, int64_t flags, int64_t appkey, int64_t deadline_ms,
                         size_t data_len) {
  size_t fixed = kRequestHeaderSize + (deadline_ms ? kRequestDeadlineSize : 0);
  size_t head = fixed + svc_len + cltid_len;
  Store<uint32_t>(out, kRequestMagic);
  Store<uint32_t>(out + 4, static_cast<uint32_t>(head + data_len));
  Store<int64_t>(out + 8, flags);
  Store<int64_t>(out + 16, appkey);
  // Each length gets one byte and is not checked here, so the caller must keep to the name limits.
  out[24] = static_cast<char>(svc_len);
  out[25] = static_cast<char>(cltid_len);
  Store<uint16_t>(out + 26, deadline_ms ? kRequestHasDeadline : 0);
  if (deadline_ms) Store<int64_t>(out + kRequestHeaderSize, deadline_ms);
  std::memcpy(out + fixed, svc, svc_len);
  std::memcpy(out + fixed + svc_len, cltid, cltid_len);
  return head;
}

void EncodeReplyHead(char* out, const ReplyHead& head, size_t data_len) {
  Store<uint32_t>(out, kReplyMagic);
  Store<uint32_t>(out + 4, static_cast<uint32_t>(kReplyHeaderSize + data_len));
  Store<int32_t>(out + 8, head.status);
  Store<int32_t>(out + 12, head.rval);
  Store<int64_t>(out + 16, head.rcode);
}

ReplyHead DecodeReplyHead(const char* bytes) {
  return ReplyHead{Load<int32_t>(bytes + 8), Load<int32_t>(bytes + 12), Load<int64_t>(bytes + 16)};
}

}  // namespace kvt::calls
