// Conversions between the seven field types, on reading (CBget) and writing (CBchg).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "ubf_fixture.hpp"

using namespace ubftest;

namespace {

const char* const kTypeNames[] = {"short", "long", "char", "float", "double", "string", "carray"};

// A value read with CBget as `type`, shown as text: numbers in decimal (a char
// as its byte value), text and bytes as they are; "ERR<Berror>" on failure.
std::string Show(UBFH* b, BFLDID id, int type) {
  union {
    short s;
    long l;
    unsigned char c;
    float f;
    double d;
    char text[256];
  } v;
  BFLDLEN len = sizeof v.text;
  if (CBget(b, id, 0, v.text, &len, type) != 0) return "ERR" + std::to_string(Berror);
  char out[64];
  switch (type) {
    case BFLD_SHORT: return std::to_string(v.s);
    case BFLD_LONG: return std::to_string(v.l);
    case BFLD_CHAR: return std::to_string(v.c);
    case BFLD_FLOAT: std::snprintf(out, sizeof out, "%.9g", v.f); return out;
    case BFLD_DOUBLE: std::snprintf(out, sizeof out, "%.17g", v.d); return out;
    case BFLD_STRING: EXPECT_EQ(static_cast<size_t>(len), std::strlen(v.text) + 1); return v.text;
    default: return std::string(v.text, len);
  }
}

}  // namespace

// Every type read as every type, from one sample value of each.
TEST(UbfConvert, EveryTypeToEveryType) {
  Buf b;
  ASSERT_EQ(AddShort(b, T_SHORT, 42), 0);
  ASSERT_EQ(AddLong(b, T_LONG, -7), 0);
  ASSERT_EQ(AddChar(b, T_CHAR, 'A'), 0);
  ASSERT_EQ(AddFloat(b, T_FLOAT, 1.5f), 0);
  ASSERT_EQ(AddDouble(b, T_DOUBLE, 21.75), 0);
  ASSERT_EQ(AddString(b, T_STRING, "123"), 0);
  ASSERT_EQ(AddBytes(b, T_CARRAY, "xyz"), 0);
  const std::string bad = "ERR" + std::to_string(BBADCONV);
  struct Row {
    BFLDID from;
    std::string to[7];  // short, long, char, float, double, string, carray
  };
  const Row rows[] = {
      {T_SHORT, {"42", "42", "42", "42", "42", "42", "42"}},
      {T_LONG, {"-7", "-7", "249", "-7", "-7", "-7", "-7"}},
      {T_CHAR, {"65", "65", "65", "65", "65", "A", "A"}},
      {T_FLOAT, {"1", "1", "1", "1.5", "1.5", "1.5", "1.5"}},
      {T_DOUBLE, {"21", "21", "21", "21.75", "21.75", "21.75", "21.75"}},
      {T_STRING, {"123", "123", bad, "123", "123", "123", "123"}},
      {T_CARRAY, {bad, bad, bad, bad, bad, "xyz", "xyz"}},
  };
  for (const Row& r : rows) {
    for (int to = 0; to <= BFLD_CARRAY; ++to) {
      EXPECT_EQ(Show(b, r.from, to), r.to[to]) << Btype(r.from) << " -> " << kTypeNames[to];
    }
  }
}

// Values that do not fit or do not parse are refused; edges that do are kept.
TEST(UbfConvert, RangesAndTextForms) {
  const std::string bad = "ERR" + std::to_string(BBADCONV);
  struct Case {
    int from;
    std::string value;  // written as text into the field of type `from`
    int to;
    std::string expect;
  };
  const Case cases[] = {
      {BFLD_LONG, "32767", BFLD_SHORT, "32767"},
      {BFLD_LONG, "32768", BFLD_SHORT, bad},
      {BFLD_LONG, "-32769", BFLD_SHORT, bad},
      {BFLD_LONG, "255", BFLD_CHAR, "255"},
      {BFLD_LONG, "256", BFLD_CHAR, bad},
      {BFLD_LONG, "-128", BFLD_CHAR, "128"},
      {BFLD_LONG, "-129", BFLD_CHAR, bad},
      {BFLD_DOUBLE, "-2.9", BFLD_LONG, "-2"},
      {BFLD_DOUBLE, "1e19", BFLD_LONG, bad},
      {BFLD_DOUBLE, "nan", BFLD_LONG, bad},
      {BFLD_DOUBLE, "inf", BFLD_SHORT, bad},
      {BFLD_DOUBLE, "1e300", BFLD_FLOAT, bad},
      {BFLD_DOUBLE, "inf", BFLD_FLOAT, "inf"},
      {BFLD_DOUBLE, "0.1", BFLD_STRING, "0.1"},
      {BFLD_DOUBLE, "1e+300", BFLD_STRING, "1e+300"},
      {BFLD_DOUBLE, "-0", BFLD_STRING, "-0"},
      {BFLD_FLOAT, "0.1", BFLD_STRING, "0.1"},
      {BFLD_FLOAT, "0.1", BFLD_DOUBLE, "0.10000000149011612"},
      {BFLD_LONG, "9223372036854775807", BFLD_STRING, "9223372036854775807"},
      {BFLD_STRING, "-9223372036854775808", BFLD_LONG, "-9223372036854775808"},
      {BFLD_STRING, "9223372036854775808", BFLD_LONG, bad},
      {BFLD_STRING, "12x", BFLD_LONG, bad},
      {BFLD_STRING, " 12", BFLD_LONG, bad},
      {BFLD_STRING, "1.5", BFLD_LONG, bad},
      {BFLD_STRING, "", BFLD_LONG, bad},
      {BFLD_STRING, "", BFLD_DOUBLE, bad},
      {BFLD_STRING, "", BFLD_CHAR, "0"},
      {BFLD_STRING, "1e-3", BFLD_DOUBLE, "0.001"},
      {BFLD_STRING, "1e999", BFLD_DOUBLE, bad},
      {BFLD_STRING, "2.5x", BFLD_FLOAT, bad},
  };
  const BFLDID field_of[] = {T_SHORT, T_LONG, T_CHAR, T_FLOAT, T_DOUBLE, T_STRING, T_CARRAY};
  for (const Case& c : cases) {
    Buf b;
    ASSERT_EQ(CBchg(b, field_of[c.from], 0, c.value.c_str(), 0, BFLD_STRING), 0) << c.value;
    EXPECT_EQ(Show(b, field_of[c.from], c.to), c.expect)
        << kTypeNames[c.from] << " " << c.value << " -> " << kTypeNames[c.to];
  }
}

// Writes convert the caller's value to the field's type, or refuse it and leave
// the buffer as it was.
TEST(UbfConvert, WritesConvertToTheFieldsType) {
  Buf b;
  double d = 2.9;
  EXPECT_EQ(CBchg(b, T_LONG, 0, reinterpret_cast<char*>(&d), 0, BFLD_DOUBLE), 0);
  EXPECT_EQ(GetText(b, T_LONG), "2");
  EXPECT_EQ(CBchg(b, T_SHORT, 0, "77", 0, BFLD_STRING), 0);
  EXPECT_EQ(GetText(b, T_SHORT), "77");
  EXPECT_EQ(CBchg(b, T_CHAR, 0, "z", 0, BFLD_STRING), 0);
  EXPECT_EQ(GetText(b, T_CHAR), "z");
  long l = 66;
  EXPECT_EQ(CBchg(b, T_CHAR, 0, reinterpret_cast<char*>(&l), 0, BFLD_LONG), 0);
  EXPECT_EQ(GetText(b, T_CHAR), "B");
  // A carray with a zero byte becomes the text before it.
  EXPECT_EQ(CBchg(b, T_STRING, 0, "a\0b", 3, BFLD_CARRAY), 0);
  EXPECT_EQ(Blen(b, T_STRING, 0), 2);
  EXPECT_EQ(GetText(b, T_STRING), "a");
  // An empty carray is an empty occurrence.
  EXPECT_EQ(CBchg(b, T_CARRAY, 0, nullptr, 0, BFLD_CARRAY), 0);
  EXPECT_EQ(Blen(b, T_CARRAY, 0), 0);

  long before = Bused(b);
  EXPECT_EQ(CBchg(b, T_CHAR, 0, "ab", 0, BFLD_STRING), -1);
  EXPECT_EQ(Berror, BBADCONV);
  d = 1e39;
  EXPECT_EQ(CBadd(b, T_FLOAT, reinterpret_cast<char*>(&d), 0, BFLD_DOUBLE), -1);
  EXPECT_EQ(Berror, BBADCONV);
  EXPECT_EQ(CBadd(b, T_SHORT, "x", 0, BFLD_STRING), -1);
  EXPECT_EQ(Bused(b), before);
  EXPECT_EQ(GetText(b, T_CHAR), "B");
  EXPECT_EQ(Boccur(b, T_FLOAT), 0);
}

// Results never exceed the room the caller offers.
TEST(UbfConvert, ReadsRespectTheRoomOffered) {
  Buf b;
  ASSERT_EQ(AddDouble(b, T_DOUBLE, 0.1), 0);
  char area[8] = "zzzzzzz";
  BFLDLEN len = 3;  // "0.1" needs 4 with its zero byte
  EXPECT_EQ(CBget(b, T_DOUBLE, 0, area, &len, BFLD_STRING), -1);
  EXPECT_EQ(Berror, BNOSPACE);
  EXPECT_STREQ(area, "zzzzzzz");
  len = 4;
  EXPECT_EQ(CBget(b, T_DOUBLE, 0, area, &len, BFLD_STRING), 0);
  EXPECT_EQ(len, 4);
  EXPECT_STREQ(area, "0.1");
  len = 3;
  EXPECT_EQ(CBget(b, T_DOUBLE, 0, area, &len, BFLD_CARRAY), 0);
  EXPECT_EQ(len, 3);
  len = 4;
  EXPECT_EQ(CBget(b, T_DOUBLE, 0, area, &len, BFLD_DOUBLE), -1);  // a double needs 8
  EXPECT_EQ(Berror, BNOSPACE);
}
