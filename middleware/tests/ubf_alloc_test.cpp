// tpalloc, tprealloc, tpfree and the wire form of buffers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/ubf/wire.h"
#include "ubf_fixture.hpp"

using namespace ubftest;

TEST(UbfAlloc, AllocatesEmptyBuffersOfAtLeastTheMinimum) {
  Buf small(0), big(100000);
  EXPECT_EQ(Bisubf(small), 1);
  EXPECT_EQ(Bsizeof(small), 1024);
  EXPECT_EQ(Bsizeof(big), 100000);
  EXPECT_EQ(Bused(big), 16);
  struct Refused {
    const char* type;
    long size;
    int tperrno_value;
  };
  for (const Refused& r : {Refused{"STRING", 10, TPENOENT}, Refused{nullptr, 10, TPEINVAL},
                           Refused{"UBF", -1, TPEINVAL}, Refused{"STRING", -1, TPEINVAL}}) {
    tperrno = 0;
    EXPECT_EQ(tpalloc(r.type, nullptr, r.size), nullptr);
    EXPECT_EQ(tperrno, r.tperrno_value) << (r.type ? r.type : "(null)") << " " << r.size;
  }
  tpfree(nullptr);  // harmless
  char not_ours[32] = {};
  tpfree(not_ours);  // left alone
}

TEST(UbfAlloc, ReallocKeepsTheContent) {
  char* p = tpalloc("UBF", nullptr, 1024);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(AddString(p, T_TAG, "kept"), 0);
  char* q = tprealloc(p, 200000);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(Bsizeof(q), 200000);
  EXPECT_EQ(GetText(q, T_TAG), "kept");
  std::string big(150000, 'x');
  EXPECT_EQ(AddString(q, T_TAG, big.c_str()), 0);
  tperrno = 0;
  EXPECT_EQ(tprealloc(q, 2000), nullptr);  // less than it uses: refused, q intact
  EXPECT_EQ(tperrno, TPEINVAL);
  EXPECT_EQ(tprealloc(nullptr, 2000), nullptr);
  EXPECT_EQ(GetText(q, T_TAG), "kept");
  tpfree(q);
}

// A second tpfree, or a tprealloc, of an address that is no longer a live
// buffer must not reach the allocator. The sizes take different paths through
// it: a small cached block, a block merged back into free space, a block
// mapped on its own (whose memory is gone after the first free).
TEST(UbfAlloc, AStaleAddressIsRefusedWithoutTouchingIt) {
  for (long size : {1024L, 4096L, 200000L}) {
    SCOPED_TRACE(size);
    char* p = tpalloc("UBF", nullptr, size);
    ASSERT_NE(p, nullptr);
    tpfree(p);
    tpfree(p);
    EXPECT_EQ(tprealloc(p, 8192), nullptr);
    // Had the block gone back to the allocator twice, it would come out twice.
    Buf a(size), b(size);
    ASSERT_NE(a.get(), b.get());
    ASSERT_EQ(AddString(a, T_TAG, "a"), 0);
    ASSERT_EQ(AddString(b, T_TAG, "b"), 0);
    EXPECT_EQ(GetText(a, T_TAG), "a");
    EXPECT_EQ(GetText(b, T_TAG), "b");
  }
  // The old address of a buffer that tprealloc moved.
  char* old = tpalloc("UBF", nullptr, 1024);
  ASSERT_EQ(AddString(old, T_TAG, "moved"), 0);
  char* moved = tprealloc(old, 300000);
  ASSERT_NE(moved, nullptr);
  tpfree(old);
  EXPECT_EQ(tprealloc(old, 4096), nullptr);
  EXPECT_EQ(GetText(moved, T_TAG), "moved");
  tpfree(moved);
  // A well-formed buffer in memory that tpalloc did not hand out.
  alignas(8) char own[1024];
  ASSERT_EQ(Binit(own, sizeof own), 0);
  tpfree(own);
  EXPECT_EQ(tprealloc(own, 4096), nullptr);
  EXPECT_EQ(Bisubf(own), 1);
}

// Many buffers live at once, freed and allocated in turns: the record of
// which are live must stay exact as it grows, reuses and shrinks.
TEST(UbfAlloc, ManyLiveBuffersStayKnownAsTheyComeAndGo) {
  std::vector<char*> live(3000);
  for (char*& p : live) ASSERT_NE(p = tpalloc("UBF", nullptr, 0), nullptr);
  for (int round = 0; round < 3; ++round) {
    for (size_t i = round % 2; i < live.size(); i += 2) {
      tpfree(live[i]);
      EXPECT_EQ(tprealloc(live[i], 2048), nullptr) << i;
      tpfree(live[i]);
      live[i] = nullptr;
    }
    for (size_t i = 0; i < live.size(); ++i) {
      if (live[i] == nullptr) {
        ASSERT_NE(live[i] = tpalloc("UBF", nullptr, 0), nullptr);
      } else {
        ASSERT_NE(live[i] = tprealloc(live[i], 1024 + round), nullptr) << i;
      }
    }
  }
  for (char* p : live) tpfree(p);
  for (char* p : live) EXPECT_EQ(tprealloc(p, 2048), nullptr);
}

TEST(UbfWire, UsedBytesTravelAndComeBackChecked) {
  Buf b(8192);
  ASSERT_EQ(AddString(b, T_TAG, "wire"), 0);
  ASSERT_EQ(AddDouble(b, T_TEMP, -3.25), 0);
  long n = kvt_ubf_wire_size(b);
  EXPECT_EQ(n, Bused(b));
  // From an odd address, as bytes arrive in a receive area.
  std::string area(1, '\0');
  area.append(b.get(), n);
  char* copy = kvt_ubf_from_wire(area.data() + 1, n);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Bsizeof(copy), 8192);  // the sender's size
  EXPECT_EQ(Contents(copy), Contents(b));
  EXPECT_EQ(AddString(copy, T_TAG, "room to grow"), 0);
  tpfree(copy);
  EXPECT_EQ(kvt_ubf_wire_size(nullptr), -1);
  EXPECT_EQ(Berror, BNOTFLD);
}

// A reply may take the place of the contents of the caller's own buffer, when
// that is one of ours and large enough; otherwise the buffer is left alone.
TEST(UbfWire, BytesTakeThePlaceOfALiveBufferThatHoldsThem) {
  Buf b(8192);
  ASSERT_EQ(AddString(b, T_TAG, std::string(3000, 'w').c_str()), 0);
  ASSERT_EQ(AddDouble(b, T_TEMP, -3.25), 0);
  const long n = kvt_ubf_wire_size(b);
  const std::string bytes(b.get(), n);

  Buf roomy(4096), tight(0);
  ASSERT_EQ(AddString(roomy, T_STRING, "what was there before"), 0);
  ASSERT_EQ(AddString(tight, T_STRING, "kept"), 0);
  const auto tight_before = Contents(tight);
  EXPECT_EQ(kvt_ubf_from_wire_into(reinterpret_cast<char*>(roomy.get()), bytes.data(), n), 1);
  EXPECT_EQ(Contents(roomy), Contents(b));
  EXPECT_EQ(Bsizeof(roomy), 4096);
  EXPECT_EQ(AddString(roomy, T_TAG, "room to grow"), 0);
  EXPECT_EQ(kvt_ubf_from_wire_into(reinterpret_cast<char*>(tight.get()), bytes.data(), n), 0);
  EXPECT_EQ(Contents(tight), tight_before);

  char* freed = tpalloc("UBF", nullptr, 1024);
  tpfree(freed);
  std::string not_ours(1024, '\0');
  for (char* p : {static_cast<char*>(nullptr), freed, not_ours.data()})
    EXPECT_EQ(kvt_ubf_from_wire_into(p, bytes.data(), n), 0);
  EXPECT_EQ(not_ours, std::string(1024, '\0'));

  std::string bad = bytes;
  bad[0] = 0;
  EXPECT_EQ(kvt_ubf_from_wire_into(reinterpret_cast<char*>(roomy.get()), bad.data(), n), -1);
  EXPECT_EQ(Berror, BBADIMAGE);
}

TEST(UbfWire, MalformedBytesAreRefused) {
  Buf b;
  ASSERT_EQ(AddString(b, T_TAG, "abc"), 0);
  ASSERT_EQ(AddDouble(b, T_TEMP, 1), 0);
  const long n = Bused(b);
  const std::string good(b.get(), n);
  auto set32 = [](std::string s, size_t at, uint32_t v) {
    s.replace(at, 4, reinterpret_cast<const char*>(&v), 4);
    return s;
  };
  // Layout: header 16 bytes; T_TEMP at 16 (id, length 8, the double), then
  // T_TAG at 32 (id, length 4, "abc\0"): identifier order puts type 4 first.
  const std::pair<const char*, std::string> cases[] = {
      {"short of the header", good.substr(0, 12)},
      {"truncated", good.substr(0, n - 4)},
      {"bad magic", set32(good, 0, 0)},
      {"used beyond the bytes", set32(good, 8, n + 4)},
      {"unknown type", set32(good, 16, 0x7F0007D1)},
      {"length beyond the end", set32(good, 20, 1000)},
      {"string without its zero", set32(good, 40, 0x64636261)},
      {"double of 4 bytes", set32(good, 20, 4)},
  };
  for (const auto& [what, bytes] : cases) {
    EXPECT_EQ(kvt_ubf_from_wire(bytes.data(), static_cast<long>(bytes.size())), nullptr) << what;
    EXPECT_EQ(Berror, BBADIMAGE) << what;
  }
  // Two text fields of one size with their identifiers swapped: out of order.
  Buf two;
  ASSERT_EQ(AddString(two, T_STRING, "abc"), 0);
  ASSERT_EQ(AddString(two, T_TAG, "xyz"), 0);
  std::string swapped = set32(set32(std::string(two.get(), Bused(two)), 16, T_TAG), 28, T_STRING);
  EXPECT_EQ(kvt_ubf_from_wire(swapped.data(), static_cast<long>(swapped.size())), nullptr);
  EXPECT_EQ(kvt_ubf_from_wire(nullptr, 10), nullptr);
  EXPECT_EQ(Berror, BEINVAL);
  char* ok = kvt_ubf_from_wire(good.data(), n);
  EXPECT_NE(ok, nullptr);
  tpfree(ok);
}
