// In-process checks: request frames, error texts, and the argument checks of
// advertising, the loop extensions and tpcall.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "calls/frame.hpp"
#include "calls/server_state.hpp"
#include "calls_fixture.hpp"
#include "kvt/calls.h"
#include "testsupport/process.hpp"
#include "ubf/wire.h"

namespace {

using namespace kvt::calls;
using callstest::Buf;
using callstest::WireOf;

// Builds a whole frame as it would travel: the head goes into a buffer of the largest head size,
// the string is cut to the length EncodeRequestHead returns, and the data follows. Lengths are
// passed next to the pointers, so a name holding a zero byte is encoded in full. A deadline_ms of
// 0 stands for no deadline.
std::string Frame(const std::string& svc, const std::string& cltid, int64_t flags, int64_t appkey,
                  const std::string& data, int64_t deadline_ms = 0) {
  std::string f(kMaxRequestHeadSize, '\0');
  f.resize(EncodeRequestHead(f.data(), svc.data(), svc.size(), cltid.data(), cltid.size(), flags,
                             appkey, deadline_ms, data.size()));
  return f + data;
}

TEST(RequestFrame, WellFormedRequestKeepsEveryField) {
  Buf b;
  b.Set(callstest::T_DATA, "payload");
  std::string f = Frame("ECHO", "client-1", -5, -1, WireOf(b));
  size_t total = 0;
  ASSERT_EQ(CheckRequestFrame(f.data(), f.size(), &total), FrameCheck::kComplete);
  EXPECT_EQ(total, f.size());
  // One byte short is "not yet", not "bad": a reader collecting a frame piece by piece can tell
  // the two apart.
  EXPECT_EQ(CheckRequestFrame(f.data(), f.size() - 1, &total), FrameCheck::kIncomplete);

  Request req;
  ASSERT_EQ(ParseRequest(f.data(), f.size(), &req), ParseResult::kOk);
  EXPECT_STREQ(req.svc, "ECHO");
  EXPECT_STREQ(req.cltid, "client-1");
  EXPECT_EQ(req.flags, -5);
  EXPECT_EQ(req.appkey, -1);
  EXPECT_EQ(req.deadline_ms, 0);
  ASSERT_NE(req.data, nullptr);
  char v[32];
  BFLDLEN len = sizeof v;
  ASSERT_EQ(CBget(req.data, callstest::T_DATA, 0, v, &len, BFLD_STRING), 0);
  EXPECT_STREQ(v, "payload");
  // A parsed request with data owns a typed buffer, which has to be freed before req is used for
  // the next parse.
  tpfree(req.data);

  // The longest names accepted, 29 and 95 characters; the next test shows 30 and 96 refused. With
  // no data bytes there is no buffer at all, so data is null and nothing has to be freed.
  std::string empty = Frame(std::string(29, 's'), std::string(95, 'c'), 0, 0, "");
  ASSERT_EQ(ParseRequest(empty.data(), empty.size(), &req), ParseResult::kOk);
  EXPECT_EQ(req.data, nullptr);
  EXPECT_EQ(std::strlen(req.svc), 29u);
  EXPECT_EQ(std::strlen(req.cltid), 95u);

  // A caller's deadline travels between the fixed header and the names.
  std::string timed = Frame("ECHO", "c", 0, 0, WireOf(b), 123456789);
  ASSERT_EQ(ParseRequest(timed.data(), timed.size(), &req), ParseResult::kOk);
  EXPECT_EQ(req.deadline_ms, 123456789);
  EXPECT_STREQ(req.svc, "ECHO");
  EXPECT_STREQ(req.cltid, "c");
  ASSERT_NE(req.data, nullptr);
  tpfree(req.data);

  // The head gives offsets into the frame, not copies. With a deadline present, svc_off has to
  // skip its 8 bytes, or the substring would start inside the deadline.
  RequestHead head;
  ASSERT_EQ(ParseRequestHead(timed.data(), timed.size(), &head), ParseResult::kOk);
  EXPECT_EQ(timed.substr(head.svc_off, head.svc_len), "ECHO");
  EXPECT_EQ(head.total, timed.size());

  // Older clients still set the retired bit 2.
  std::string older = timed;
  // Or-ing keeps the deadline flag, bit 1, so the byte goes from 1 to 3. The retired bit must be
  // ignored, without making the frame malformed or hiding the deadline.
  older[26] = static_cast<char>(older[26] | 2);
  ASSERT_EQ(ParseRequest(older.data(), older.size(), &req), ParseResult::kOk);
  EXPECT_EQ(req.deadline_ms, 123456789);
  tpfree(req.data);
}

TEST(RequestFrame, MalformedRequestsAreRefused) {
  Buf b;
  b.Set(callstest::T_DATA, "payload");
  std::string good = Frame("ECHO", "c", 0, 0, WireOf(b));
  // Overwrites bytes in a copy without changing its size, so the length field still matches and
  // only the patched field is wrong.
  auto with = [&good](size_t at, const std::string& bytes) {
    std::string f = good;
    f.replace(at, bytes.size(), bytes);
    return f;
  };
  std::string wire = WireOf(b);
  // Frame counts the shortened data, so the head is consistent and the parse gets as far as the
  // buffer, which ends 4 bytes early.
  std::string cut_ubf = Frame("ECHO", "c", 0, 0, wire.substr(0, wire.size() - 4));
  uint32_t huge = kMaxFrameSize + 1, tiny = 4;
  // One byte of name and nothing else after the deadline. A name length of 5 written at byte 24
  // therefore runs past the end, though it would fit if the 8 deadline bytes were counted as room
  // for names.
  std::string timed = Frame("E", "", 0, 0, "", 1000);
  int64_t negative = -5;
  auto with_deadline = [&timed](int64_t v) {
    std::string f = timed;
    // The deadline sits directly behind the fixed header. Zero is refused here although Frame
    // takes it as "none": a frame without a deadline leaves the field out instead of sending 0.
    f.replace(kRequestHeaderSize, 8, reinterpret_cast<const char*>(&v), 8);
    return f;
  };
  // The deadline flag on a frame too short to hold one.
  std::string no_room = Frame("", "", 0, 0, "").substr(0, kRequestHeaderSize);
  no_room[26] = 1;
  no_room.append(4, '\0');
  uint32_t no_room_len = static_cast<uint32_t>(no_room.size());
  no_room.replace(4, 4, reinterpret_cast<const char*>(&no_room_len), 4);
  struct Case {
    const char* what;
    std::string frame;
    ParseResult want;
  } cases[] = {
      {"truncated header", good.substr(0, 10), ParseResult::kBadHeader},
      {"wrong magic", with(0, "XXXX"), ParseResult::kBadHeader},
      {"length beyond limit", with(4, std::string(reinterpret_cast<char*>(&huge), 4)),
       ParseResult::kBadHeader},
      {"length below header", with(4, std::string(reinterpret_cast<char*>(&tiny), 4)),
       ParseResult::kBadHeader},
      {"length not the frame's", good + "x", ParseResult::kBadHeader},
      {"undefined option bits", with(26, "\x04"), ParseResult::kBadHeader},
      {"undefined high option bits", with(27, "\x80"), ParseResult::kBadHeader},
      {"deadline beyond frame", no_room, ParseResult::kBadHeader},
      {"deadline zero", with_deadline(0), ParseResult::kBadHeader},
      {"deadline negative", with_deadline(negative), ParseResult::kBadHeader},
      {"names beyond frame after deadline", timed.substr(0, 24) + "\x05" + timed.substr(25),
       ParseResult::kBadHeader},
      {"names beyond frame", with(24, "\xff\xff"), ParseResult::kBadHeader},
      {"empty service name", Frame("", "c", 0, 0, ""), ParseResult::kBadName},
      {"service name too long", Frame(std::string(30, 's'), "c", 0, 0, ""), ParseResult::kBadName},
      {"NUL in service name", Frame(std::string("EC\0O", 4), "c", 0, 0, ""), ParseResult::kBadName},
      {"client id too long", Frame("ECHO", std::string(96, 'c'), 0, 0, ""),
       ParseResult::kBadClientId},
      {"data not a UBF buffer", Frame("ECHO", "c", 0, 0, "garbage bytes here"),
       ParseResult::kBadData},
      {"truncated UBF buffer", cut_ubf, ParseResult::kBadData},
  };
  for (const auto& c : cases) {
    Request req;
    EXPECT_EQ(ParseRequest(c.frame.data(), c.frame.size(), &req), c.want) << c.what;
    // A refused request hands over no buffer, even when the fault lies in the data itself, so
    // callers have nothing to free on failure.
    EXPECT_EQ(req.data, nullptr) << c.what;
    // A look at the header refuses what the whole parse refuses, but the buffer bytes.
    RequestHead head;
    EXPECT_EQ(ParseRequestHead(c.frame.data(), c.frame.size(), &head),
              c.want == ParseResult::kBadData ? ParseResult::kOk : c.want)
        << c.what;
  }
}

TEST(Errors, EveryNumberHasItsOwnText) {
  EXPECT_STREQ(tpstrerror(TPENOENT), "no such service");
  EXPECT_STREQ(tpstrerror(TPESVCFAIL), "service failed");
  EXPECT_STREQ(tpstrerror(-1), "unknown error");
  EXPECT_STREQ(tpstrerror(TPMAXVAL), "unknown error");
  // Compares neighbouring numbers. TPMAXVAL lies outside the range and has the "unknown error"
  // text, so the loop stops before it.
  for (int i = TPMINVAL + 1; i < TPMAXVAL; ++i) EXPECT_STRNE(tpstrerror(i), tpstrerror(i - 1));
}

TEST(Errors, FailingBufferCallsSetTperrno) {
  struct Case {
    const char* type;
    long size;
    int want;
  } cases[] = {
      {"STRING", 10, TPENOENT},
      {nullptr, 10, TPEINVAL},
      {"UBF", -1, TPEINVAL},
      {"UBF", 1L << 31, TPEINVAL},
  };
  for (const auto& c : cases) {
    // Cleared each time, so that a value left by the previous case cannot pass for this one's.
    tperrno = 0;
    EXPECT_EQ(tpalloc(c.type, nullptr, c.size), nullptr) << c.size;
    EXPECT_EQ(tperrno, c.want) << c.size;
  }
  Buf b;
  ASSERT_NE(b.p, nullptr);
  for (char* p : {static_cast<char*>(nullptr), b.p}) {
    tperrno = 0;
    EXPECT_EQ(tprealloc(p, -1), nullptr);
    EXPECT_EQ(tperrno, TPEINVAL);
  }
}

// Carries a buffer's address out of the service function, so the test can try it after the call
// has ended.
char* g_left_by_service = nullptr;

// Growing from 1024 bytes to 64 KiB may move the buffer, and info->data is not updated, so the
// call has to find the new place without the service's help.
void MovesItsRequest(TPSVCINFO* info) {
  g_left_by_service = tprealloc(info->data, 64 * 1024);
  tpreturn(TPSUCCESS, 0, nullptr, 0, 0);
}

void FreesItsRequestAndKeepsAnother(TPSVCINFO* info) {
  tpfree(info->data);
  // Of the same size, so the allocator is likely to hand back the request's memory.
  g_left_by_service = tpalloc("UBF", nullptr, 1024);
  tpreturn(TPSUCCESS, 0, nullptr, 0, 0);
}

// The call releases its request buffer where the service moved it, and never
// one that the service freed: the buffer at the same address may be another.
TEST(Server, ACallReleasesItsRequestWhereverTheServiceLeftIt) {
  ASSERT_EQ(tpadvertise_full("MOVES", MovesItsRequest, "moves"), 0);
  ASSERT_EQ(tpadvertise_full("FREES", FreesItsRequestAndKeepsAnother, "frees"), 0);
  for (const char* svc : {"MOVES", "FREES"}) {
    SCOPED_TRACE(svc);
    g_left_by_service = nullptr;
    // Filled in by hand and not parsed from a frame; the other fields stay zero. The buffer in
    // data passes to DispatchCall, which is why the test does not free it.
    Request req{};
    std::strcpy(req.svc, svc);
    req.data = tpalloc("UBF", nullptr, 1024);
    ASSERT_NE(req.data, nullptr);
    std::vector<char> out;
    DispatchCall(req, &out);
    EXPECT_FALSE(out.empty());
    ASSERT_NE(g_left_by_service, nullptr);
    // tprealloc looks a pointer up before touching it, so a released one is safe to try.
    char* again = tprealloc(g_left_by_service, 8192);
    // The two services want opposite results: after MOVES the buffer must be gone, since it still
    // was the request; after FREES it must be alive, since it belongs to the service even if its
    // address equals the request's.
    if (std::strcmp(svc, "MOVES") == 0) {
      EXPECT_EQ(again, nullptr) << "the moved request outlived its call";
    } else {
      EXPECT_NE(again, nullptr) << "the call released a buffer that the service kept";
    }
    tpfree(again);
  }
  EXPECT_EQ(tpunadvertise("MOVES"), 0);
  EXPECT_EQ(tpunadvertise("FREES"), 0);
}

TEST(Server, TpreturnOutsideACallIsAProtocolError) {
  tperrno = 0;
  // Outside a call tpreturn comes back to its caller, and tperrno is the only sign of the error.
  tpreturn(TPSUCCESS, 0, nullptr, 0, 0);
  EXPECT_EQ(tperrno, TPEPROTO);
}

void Svc1(TPSVCINFO*) {}
void Svc2(TPSVCINFO*) {}

TEST(Server, AdvertisingChecksItsArguments) {
  struct Case {
    const char* svc;
    void (*func)(TPSVCINFO*);
    const char* fname;
    int want;  // 0 or the tperrno
  } cases[] = {
      {"A", Svc1, "f1", 0},
      {"A", Svc1, "f1", 0},  // the same again changes nothing
      {"A", Svc2, "f1", TPEMATCH},
      {"A", Svc1, "f2", TPEMATCH},
      {"B", Svc1, "f1", 0},  // another service may share the function name
      {"", Svc1, "f1", TPEINVAL},
      {nullptr, Svc1, "f1", TPEINVAL},
      {"C", nullptr, "f1", TPEINVAL},
      {"C", Svc1, nullptr, TPEINVAL},
      {"a/b", Svc1, "f1", TPEINVAL},
      {"..", Svc1, "f1", TPEINVAL},
      {"12345678901234567890123456789", Svc1, "f", 0},  // 29 characters
      {"123456789012345678901234567890", Svc1, "f", TPEINVAL},
      {"D", Svc1, "123456789012345678901234567890", 0},  // 30 characters
      {"E", Svc1, "1234567890123456789012345678901", TPEINVAL},
  };
  // The rows share one table of advertisements, so their order counts: the TPEMATCH rows for "A"
  // fail only because the first row has already advertised it.
  for (const auto& c : cases) {
    tperrno = 0;
    int rc = tpadvertise_full(c.svc, c.func, c.fname);
    EXPECT_EQ(rc == 0 ? 0 : tperrno, c.want) << (c.svc ? c.svc : "(null)");
  }
  EXPECT_EQ(tpunadvertise("A"), 0);
  // "A" was advertised twice with success, yet one withdrawal removes it: the repeat added no
  // second entry.
  EXPECT_EQ(tpunadvertise("A"), -1);
  EXPECT_EQ(tperrno, TPENOENT);
}

void Entry1(const KVT_SVCCALL*) {}

// A service advertised with a context is the same advertisement again only
// with the same entry, context and function name.
TEST(Server, AdvertisingWithAContextMatchesAllThree) {
  // Only the two addresses matter, as distinct contexts; the values are not read.
  int a = 0, b = 0;
  struct Case {
    const char* svc;
    void (*entry)(const KVT_SVCCALL*);
    void* ctx;
    const char* fname;
    int want;  // 0 or the tperrno
  } cases[] = {
      {"X", Entry1, &a, "f", 0},
      {"X", Entry1, &a, "f", 0},         // the same again changes nothing
      {"X", Entry1, &b, "f", TPEMATCH},  // another context
      {"X", Entry1, &a, "g", TPEMATCH},  // another function name
      {"Y", nullptr, &a, "f", TPEINVAL},
      {"", Entry1, &a, "f", TPEINVAL},
  };
  for (const auto& c : cases) {
    tperrno = 0;
    int rc = tpext_advertise_ctx(c.svc, c.entry, c.ctx, c.fname);
    EXPECT_EQ(rc == 0 ? 0 : tperrno, c.want) << c.svc;
  }
  // The plain form is no match for a service advertised with a context, even under the same
  // function name.
  EXPECT_EQ(tpadvertise_full("X", Svc1, "f"), -1);
  EXPECT_EQ(tperrno, TPEMATCH);
}

int Period() { return 0; }
int Pollev(int, uint32_t, void*) { return 0; }

TEST(Server, LoopExtensionsCheckTheirArguments) {
  EXPECT_EQ(tpext_addperiodcb(0, Period), -1);
  EXPECT_EQ(tperrno, TPEINVAL);
  EXPECT_EQ(tpext_addperiodcb(1, nullptr), -1);
  EXPECT_EQ(tpext_addperiodcb(1, Period), 0);
  EXPECT_EQ(tpext_delperiodcb(), 0);
  EXPECT_EQ(tpext_addpollerfd(-1, 1, nullptr, Pollev), -1);
  EXPECT_EQ(tpext_addpollerfd(0, 1, nullptr, nullptr), -1);
  EXPECT_EQ(tpext_addpollerfd(0, 1, nullptr, Pollev), 0);
  EXPECT_EQ(tpext_addpollerfd(0, 4, nullptr, Pollev), 0);  // replaces the first
  EXPECT_EQ(tpext_delpollerfd(0), 0);
  // Two registrations for descriptor 0 and one removal leave nothing behind, which shows that the
  // second replaced the first.
  EXPECT_EQ(tpext_delpollerfd(0), -1);
  EXPECT_EQ(tperrno, TPEINVAL);
  EXPECT_EQ(tpext_addb4pollcb(nullptr), -1);
  EXPECT_EQ(tpext_addb4pollcb(Period), 0);
  EXPECT_EQ(tpext_delb4pollcb(), 0);
}

TEST(Client, CallsCheckTheirArguments) {
  testsupport::TempDir scratch("kvt-calls");
  // An empty run directory of its own, so no server running elsewhere on the machine can answer
  // for "ECHO". The directory object has to live until the last call below.
  setenv("KVT_RUNDIR", scratch.path().c_str(), 1);
  Buf b;
  // Readable memory, but not a buffer from tpalloc, so it must be refused as request data.
  char not_ubf[64] = "plain bytes";
  char* out = nullptr;
  long len = 0;
  struct Case {
    const char* what;
    const char* svc;
    char* idata;
    char** odata;
    long* olen;
    int want;
  } cases[] = {
      {"no service", nullptr, b.p, &out, &len, TPEINVAL},
      {"name too long", "123456789012345678901234567890", b.p, &out, &len, TPEINVAL},
      {"no reply pointer", "ECHO", b.p, nullptr, &len, TPEINVAL},
      {"no length pointer", "ECHO", b.p, &out, nullptr, TPEINVAL},
      {"not a UBF buffer", "ECHO", not_ubf, &out, &len, TPEINVAL},
      {"nobody serves it", "ECHO", b.p, &out, &len, TPENOENT},
      {"nobody serves it, no data", "ECHO", nullptr, &out, &len, TPENOENT},
  };
  // Nobody serves "ECHO", so a TPEINVAL in its rows shows that the arguments are checked before
  // the service is looked up. Null request data is valid and gets as far as the lookup, giving
  // TPENOENT.
  for (const auto& c : cases) {
    EXPECT_EQ(tpcall(c.svc, c.idata, 0, c.odata, c.olen, 0), -1) << c.what;
    EXPECT_EQ(tperrno, c.want) << c.what;
  }
  // None of the failed calls stored a reply pointer, so the caller's variable keeps its old value.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(tpsettimeout(-1), -1);
  EXPECT_EQ(tperrno, TPEINVAL);
}

}  // namespace
