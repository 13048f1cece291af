// Reading and writing occurrences, walks, deletes, projections and copies.
#include <gtest/gtest.h>

#include "ubf_fixture.hpp"

using namespace ubftest;

TEST(UbfAccess, GetReturnsTheFieldsOwnType) {
  Buf b;
  ASSERT_EQ(AddLong(b, T_LONG, 100000), 0);
  ASSERT_EQ(AddLong(b, T_LONG, -5), 0);
  ASSERT_EQ(AddDouble(b, T_TEMP, 21.5), 0);
  ASSERT_EQ(AddString(b, T_TAG, "sensor-1"), 0);
  ASSERT_EQ(AddBytes(b, T_CARRAY, std::string("a\0b", 3)), 0);
  long l = 0;
  EXPECT_EQ(Bget(b, T_LONG, 1, reinterpret_cast<char*>(&l), nullptr), 0);
  EXPECT_EQ(l, -5);
  double d = 0;
  BFLDLEN len = 100;
  EXPECT_EQ(Bget(b, T_TEMP, 0, reinterpret_cast<char*>(&d), &len), 0);
  EXPECT_EQ(d, 21.5);
  EXPECT_EQ(len, 8);
  char text[32];
  len = sizeof text;
  EXPECT_EQ(Bget(b, T_TAG, 0, text, &len), 0);
  EXPECT_STREQ(text, "sensor-1");
  EXPECT_EQ(len, 9);
  len = sizeof text;
  EXPECT_EQ(Bget(b, T_CARRAY, 0, text, &len), 0);
  EXPECT_EQ(std::string(text, len), std::string("a\0b", 3));
  // No area: only the length.
  len = 0;
  EXPECT_EQ(Bget(b, T_TAG, 0, nullptr, &len), 0);
  EXPECT_EQ(len, 9);

  EXPECT_EQ(Bget(b, T_TAG, 1, text, &len), -1);
  EXPECT_EQ(Berror, BNOTPRES);
  EXPECT_EQ(Bget(b, T_SHORT, 0, text, &len), -1);
  EXPECT_EQ(Berror, BNOTPRES);
}

TEST(UbfAccess, PresenceCountsAndLengths) {
  Buf b;
  for (const char* v : {"a", "bb", "ccc"}) ASSERT_EQ(AddString(b, T_TAG, v), 0);
  EXPECT_EQ(Boccur(b, T_TAG), 3);
  EXPECT_EQ(Boccur(b, T_TEMP), 0);
  EXPECT_EQ(Bpres(b, T_TAG, 2), 1);
  EXPECT_EQ(Bpres(b, T_TAG, 3), 0);
  EXPECT_EQ(Bpres(b, T_TEMP, 0), 0);
  EXPECT_EQ(Blen(b, T_TAG, 1), 3);  // with the zero byte
  EXPECT_EQ(Blen(b, T_TAG, 3), -1);
  EXPECT_EQ(Berror, BNOTPRES);
  EXPECT_EQ(GetText(b, T_TAG, 2), "ccc");
}

TEST(UbfAccess, ChangeReplacesOrExtends) {
  Buf b;
  ASSERT_EQ(AddString(b, T_TAG, "first"), 0);
  ASSERT_EQ(AddDouble(b, T_TEMP, 1), 0);
  // A longer and then a shorter value in place; the field after it moves along.
  ASSERT_EQ(CBchg(b, T_TAG, 0, "a much longer value", 0, BFLD_STRING), 0);
  EXPECT_EQ(GetText(b, T_TAG), "a much longer value");
  ASSERT_EQ(CBchg(b, T_TAG, 0, "s", 0, BFLD_STRING), 0);
  EXPECT_EQ(GetText(b, T_TAG), "s");
  EXPECT_EQ(GetDouble(b, T_TEMP), 1);
  // Changing occurrence 3 of a field with one adds empty ones before it.
  ASSERT_EQ(CBchg(b, T_TAG, 3, "fourth", 0, BFLD_STRING), 0);
  EXPECT_EQ(Boccur(b, T_TAG), 4);
  EXPECT_EQ(GetText(b, T_TAG, 1), "");
  EXPECT_EQ(GetText(b, T_TAG, 3), "fourth");
  ASSERT_EQ(CBchg(b, T_DOUBLE, 1, "2.5", 0, BFLD_STRING), 0);
  EXPECT_EQ(GetDouble(b, T_DOUBLE, 0), 0);
  EXPECT_EQ(GetDouble(b, T_DOUBLE, 1), 2.5);
  // A change that cannot fit leaves everything as it was.
  EXPECT_EQ(CBchg(b, T_TAG, 1000000, "x", 0, BFLD_STRING), -1);
  EXPECT_EQ(Berror, BNOSPACE);
  EXPECT_EQ(Boccur(b, T_TAG), 4);
}

TEST(UbfAccess, NoSpaceLeavesTheBufferIntact) {
  alignas(8) char mem[64];
  ASSERT_EQ(Binit(mem, sizeof mem), 0);
  EXPECT_EQ(Bsizeof(mem), 64);
  EXPECT_EQ(Bused(mem) + Bunused(mem), 64);
  ASSERT_EQ(AddString(mem, T_TAG, "0123456789"), 0);
  long used = Bused(mem);
  EXPECT_EQ(AddString(mem, T_TAG, "0123456789abcdefghijklmnopqrstuvwxyz"), -1);
  EXPECT_EQ(Berror, BNOSPACE);
  EXPECT_EQ(Bused(mem), used);
  EXPECT_EQ(Boccur(mem, T_TAG), 1);
  EXPECT_EQ(Binit(mem, 8), -1);
  EXPECT_EQ(Berror, BNOSPACE);
  EXPECT_EQ(Binit(nullptr, 64), -1);
  EXPECT_EQ(Berror, BEINVAL);
}

// Occurrences are kept in identifier order (the type bits lead, so a double
// comes before a string), whatever the order of writing, and walks follow it; a walk that meets a
// changed buffer goes on after the last occurrence it returned.
TEST(UbfAccess, NextWalksInIdentifierOrder) {
  Buf b;
  BFLDID id = BFIRSTFLDID;
  BFLDOCC occ = 0;
  EXPECT_EQ(Bnext(b, &id, &occ, nullptr, nullptr), 0);  // empty
  EXPECT_EQ(Berror, BNOTPRES);

  ASSERT_EQ(AddDouble(b, T_TEMP, 21.5), 0);
  ASSERT_EQ(AddString(b, T_TAG, "t0"), 0);
  ASSERT_EQ(AddString(b, T_TAG, "t1"), 0);
  ASSERT_EQ(AddShort(b, T_SHORT, 3), 0);
  std::vector<std::pair<BFLDID, BFLDOCC>> seen;
  id = BFIRSTFLDID;
  while (Bnext(b, &id, &occ, nullptr, nullptr) == 1) seen.emplace_back(id, occ);
  const std::vector<std::pair<BFLDID, BFLDOCC>> expect = {
      {T_SHORT, 0}, {T_TEMP, 0}, {T_TAG, 0}, {T_TAG, 1}};
  EXPECT_EQ(seen, expect);
  EXPECT_EQ(Bnext(b, &id, &occ, nullptr, nullptr), 0);  // stays at the end

  // Values come along, within the room offered.
  char text[8];
  BFLDLEN len = sizeof text;
  id = BFIRSTFLDID;
  for (int i = 0; i < 3; ++i, len = sizeof text) ASSERT_EQ(Bnext(b, &id, &occ, text, &len), 1);
  EXPECT_EQ(id, T_TAG);
  EXPECT_STREQ(text, "t0");
  len = 2;
  EXPECT_EQ(Bnext(b, &id, &occ, text, &len), -1);  // "t1" needs 3
  EXPECT_EQ(Berror, BNOSPACE);
  len = sizeof text;
  ASSERT_EQ(Bnext(b, &id, &occ, text, &len), 1);  // the walk did not move
  EXPECT_STREQ(text, "t1");

  // Change the buffer in the middle of a walk: it goes on after the occurrence
  // it returned last, wherever that now lies.
  id = BFIRSTFLDID;
  ASSERT_EQ(Bnext(b, &id, &occ, nullptr, nullptr), 1);
  ASSERT_EQ(Bnext(b, &id, &occ, nullptr, nullptr), 1);
  ASSERT_EQ(id, T_TEMP);
  ASSERT_EQ(AddLong(b, T_LONG, 1), 0);  // before T_TEMP
  ASSERT_EQ(Bdel(b, T_TAG, 0), 0);
  ASSERT_EQ(Bnext(b, &id, &occ, text, &len), 1);
  EXPECT_EQ(id, T_TAG);
  EXPECT_EQ(occ, 0);
  EXPECT_STREQ(text, "t1");

  // Going on is refused on another buffer, or without a walk on this thread.
  Buf other;
  id = 1;
  EXPECT_EQ(Bnext(other, &id, &occ, nullptr, nullptr), -1);
  EXPECT_EQ(Berror, BEINVAL);
  std::thread([&] {
    BFLDID tid = T_TAG;
    BFLDOCC tocc = 0;
    EXPECT_EQ(Bnext(b, &tid, &tocc, nullptr, nullptr), -1);
  }).join();
}

TEST(UbfAccess, DeletesAndProjections) {
  auto fill = [](UBFH* b) {
    ASSERT_EQ(AddString(b, T_TAG, "a"), 0);
    ASSERT_EQ(AddString(b, T_TAG, "b"), 0);
    ASSERT_EQ(AddString(b, T_TAG, "c"), 0);
    ASSERT_EQ(AddDouble(b, T_TEMP, 1), 0);
    ASSERT_EQ(AddLong(b, T_LONG, 2), 0);
  };
  Buf b;
  fill(b);
  ASSERT_EQ(Bdel(b, T_TAG, 1), 0);
  EXPECT_EQ(Boccur(b, T_TAG), 2);
  EXPECT_EQ(GetText(b, T_TAG, 1), "c");
  EXPECT_EQ(Bdel(b, T_TAG, 2), -1);
  EXPECT_EQ(Berror, BNOTPRES);
  ASSERT_EQ(Bdelall(b, T_TAG), 0);
  EXPECT_EQ(Boccur(b, T_TAG), 0);
  EXPECT_EQ(Bdelall(b, T_TAG), -1);
  EXPECT_EQ(Berror, BNOTPRES);
  EXPECT_EQ(GetDouble(b, T_TEMP), 1);

  Buf c;
  fill(c);
  const BFLDID del[] = {T_TAG, T_LONG, T_CARRAY, BBADFLDID};
  ASSERT_EQ(Bdelete(c, del), 0);
  EXPECT_EQ(Contents(c).size(), 1u);
  EXPECT_EQ(Boccur(c, T_TEMP), 1);

  Buf p;
  fill(p);
  const BFLDID keep[] = {T_LONG, T_TAG, BBADFLDID};
  ASSERT_EQ(Bproj(p, keep), 0);
  EXPECT_EQ(Contents(p).size(), 4u);
  EXPECT_EQ(Boccur(p, T_TEMP), 0);
  const BFLDID none[] = {BBADFLDID};
  ASSERT_EQ(Bproj(p, none), 0);
  EXPECT_EQ(Bused(p), 16);
}

TEST(UbfAccess, CopyConcatUpdateAndProjectedCopy) {
  Buf src, dst;
  ASSERT_EQ(AddString(src, T_TAG, "s0"), 0);
  ASSERT_EQ(AddString(src, T_TAG, "s1"), 0);
  ASSERT_EQ(AddDouble(src, T_TEMP, 9), 0);
  ASSERT_EQ(AddString(dst, T_TAG, "d0"), 0);
  ASSERT_EQ(AddString(dst, T_TAG, "d1"), 0);
  ASSERT_EQ(AddString(dst, T_TAG, "d2"), 0);
  ASSERT_EQ(AddLong(dst, T_LONG, 5), 0);

  Buf upd;
  ASSERT_EQ(Bcpy(upd, dst), 0);
  EXPECT_EQ(Contents(upd), Contents(dst));
  EXPECT_EQ(Bsizeof(upd), 4096);
  ASSERT_EQ(Bupdate(upd, src), 0);
  EXPECT_EQ(Boccur(upd, T_TAG), 3);
  EXPECT_EQ(GetText(upd, T_TAG, 0), "s0");
  EXPECT_EQ(GetText(upd, T_TAG, 1), "s1");
  EXPECT_EQ(GetText(upd, T_TAG, 2), "d2");
  EXPECT_EQ(GetDouble(upd, T_TEMP), 9);
  EXPECT_EQ(Boccur(upd, T_LONG), 1);

  ASSERT_EQ(Bconcat(dst, src), 0);
  EXPECT_EQ(Boccur(dst, T_TAG), 5);
  EXPECT_EQ(GetText(dst, T_TAG, 3), "s0");
  EXPECT_EQ(Boccur(dst, T_TEMP), 1);
  ASSERT_EQ(Bconcat(dst, dst), 0);  // with itself: every occurrence twice
  EXPECT_EQ(Boccur(dst, T_TAG), 10);

  Buf proj;
  ASSERT_EQ(AddLong(proj, T_LONG, 1), 0);
  const BFLDID list[] = {T_TEMP, BBADFLDID};
  ASSERT_EQ(Bprojcpy(proj, src, list), 0);
  EXPECT_EQ(Contents(proj).size(), 1u);
  EXPECT_EQ(GetDouble(proj, T_TEMP), 9);

  // A destination too small is refused and left as it was.
  alignas(8) char small[40];
  ASSERT_EQ(Binit(small, sizeof small), 0);
  ASSERT_EQ(AddShort(small, T_SHORT, 1), 0);
  EXPECT_EQ(Bcpy(small, src), -1);
  EXPECT_EQ(Berror, BNOSPACE);
  EXPECT_EQ(Bconcat(small, src), -1);
  EXPECT_EQ(Boccur(small, T_SHORT), 1);
  EXPECT_EQ(Bsizeof(small), 40);
}
