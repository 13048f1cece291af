// Frames of the call protocol between clients and servers on one machine.
//
// A request frame is
//   magic "KVTQ" (u32) | total length (u32) | flags (i64) | appkey (i64) |
//   service name length (u8) | client id length (u8) | options (u16) |
//   [deadline (i64), when options has kRequestHasDeadline] |
//   service name | client id | request buffer (UBF wire bytes, may be empty)
// and a reply frame is
//   magic "KVTR" (u32) | total length (u32) | status (i32) | rval (i32) |
//   rcode (i64) | reply buffer (UBF wire bytes, may be empty).
// Integers are in the host's byte order: both ends run on the same machine.
// The total length counts the whole frame, header included.
//
// A status query is magic "KVTS" (u32) | total length (u32, always 8). The
// server answers it from its loop, running no service, with a reply frame of
// status kStatusReport whose body is its report (status.hpp) in place of
// UBF bytes. Only a peer of the server's user or root is answered.
//
// The deadline is the caller's time limit as a point on this host's
// CLOCK_MONOTONIC, in milliseconds: past it the caller has given up, so a server
// never starts the request. A frame without options is the original format and
// still valid; option bits not defined here make the header bad. Bit 2 once
// asked the server not to pass the request on; clients built before it was
// dropped still set it, so it is accepted and means nothing now.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvt/calls.h"

namespace kvt::calls {

constexpr uint32_t kRequestMagic = 0x5154564bu;  // "KVTQ" in memory on little-endian hosts
constexpr uint32_t kReplyMagic = 0x5254564bu;    // "KVTR"
constexpr uint32_t kStatusMagic = 0x5354564bu;   // "KVTS"
constexpr size_t kStatusQuerySize = 8;
constexpr size_t kRequestHeaderSize = 28;
constexpr size_t kReplyHeaderSize = 24;
constexpr uint16_t kRequestHasDeadline = 1;
constexpr uint16_t kRequestRetiredKeep = 2;
constexpr size_t kRequestDeadlineSize = 8;
// Largest frame either side accepts; a peer announcing more is cut off.
constexpr size_t kMaxFrameSize = 64u << 20;
constexpr size_t kMaxServiceNameLength = XATMI_SERVICE_NAME_LENGTH - 1;
constexpr size_t kMaxClientIdLength = KVT_CLIENTID_LENGTH - 1;
// Room for the longest request header, names included.
constexpr size_t kMaxRequestHeadSize =
    kRequestHeaderSize + kRequestDeadlineSize + kMaxServiceNameLength + kMaxClientIdLength;

// Reply status: the service ran and answered, the request was refused before any
// service saw it (a tperrno value such as TPENOENT or TPESVCERR), or the server
// never ran it (it was stopping, no longer offers the service, or is busy in a
// long call while another server offers it), so the client may send it elsewhere.
constexpr int32_t kStatusReplied = 0;
constexpr int32_t kStatusNotExecuted = -1;
constexpr int32_t kStatusReport = -2;

enum class FrameCheck {
  kComplete,    // the first frame in the bytes is whole
  kIncomplete,  // its header looks right so far; more bytes are needed
  kBad,         // wrong magic or a length out of bounds: the stream is unusable
};

// Looks at the start of a byte stream for a request (or reply) frame; on
// kComplete and kIncomplete with a whole header, *total is the frame's length.
// A status query counts as a request frame here (ParseRequest refuses it).
FrameCheck CheckRequestFrame(const char* bytes, size_t n, size_t* total);
FrameCheck CheckReplyFrame(const char* bytes, size_t n, size_t* total);
// Whether the whole frame of n bytes is a status query.
bool IsStatusQuery(const char* bytes, size_t n);
// Writes a status query into out (kStatusQuerySize bytes).
void EncodeStatusQuery(char* out);

// A checked request: names are NUL-terminated within their arrays; data is a
// new buffer (tpalloc'd, the caller frees it) or null when the request had none.
struct Request {
  char svc[XATMI_SERVICE_NAME_LENGTH];
  char cltid[KVT_CLIENTID_LENGTH];
  int64_t flags;
  int64_t appkey;
  int64_t deadline_ms;  // 0: the caller set no time limit
  char* data;
  long len;
};

enum class ParseResult {
  kOk,
  kBadHeader,    // magic, lengths, options or the deadline are wrong
  kBadName,      // service name empty, too long or holding a NUL
  kBadClientId,  // client id too long or holding a NUL
  kBadData,      // the buffer bytes are not a well-formed UBF buffer
};

// A whole request frame's header, read once: its fields, and where its names
// and buffer bytes lie in the frame (offsets from its first byte).
struct RequestHead {
  size_t total;  // the frame's length
  int64_t flags;
  int64_t appkey;
  int64_t deadline_ms;  // 0: the caller set no time limit
  size_t svc_off, svc_len;
  size_t cltid_off, cltid_len;
  size_t data_off;  // the buffer bytes run from here to the frame's end
};

// Reads the header of one whole request frame of exactly n bytes (the buffer
// bytes are not checked). Anything but kOk is a frame that ParseRequest refuses too.
ParseResult ParseRequestHead(const char* bytes, size_t n, RequestHead* out);
// The request of a frame whose header ParseRequestHead read: the names copied,
// the buffer made of its bytes. On failure *out holds no buffer.
ParseResult MakeRequest(const char* bytes, const RequestHead& head, Request* out);
// Both at once: checks one whole request frame of exactly n bytes and fills
// *out. Nothing outside bytes[0..n) is read; on failure *out holds no buffer.
ParseResult ParseRequest(const char* bytes, size_t n, Request* out);

// Writes a request header (deadline, service name and client id included) into
// out, which must hold kMaxRequestHeadSize bytes; returns the bytes written.
// deadline_ms 0 sends none. data_len is the length of the buffer bytes that follow.
size_t EncodeRequestHead(char* out, const char* svc, size_t svc_len, const char* cltid,
                         size_t cltid_len, int64_t flags, int64_t appkey, int64_t deadline_ms,
                         size_t data_len);

struct ReplyHead {
  int32_t status;
  int32_t rval;
  int64_t rcode;
};

// Writes a reply header into out (kReplyHeaderSize bytes).
void EncodeReplyHead(char* out, const ReplyHead& head, size_t data_len);
// Reads the header of one whole reply frame of n bytes (n >= kReplyHeaderSize).
ReplyHead DecodeReplyHead(const char* bytes);

}  // namespace kvt::calls
