// Reading and writing fields through the typed view, on real buffers.
#include <limits>

#include "typed_ubf_fixture.hpp"

using namespace atmitest;

namespace {

// The ids are checked by hand arithmetic. F_TAG is 0x0A0007D1: shifted right by 25 bits it gives
// 5, and the low part 0x7D1 is 2001. F_TEMP, 0x080007D2, splits the same way into 4 and 2002.
TEST(Fields, TypesAndTableLookups) {
  EXPECT_EQ(atmi::BFldType(F_TAG), 5);
  EXPECT_EQ(atmi::BFldType(F_TEMP), 4);
  EXPECT_EQ(atmi::BFldNo(F_TAG), 2001);
  EXPECT_EQ(atmi::BMkFldId(BFLD_DOUBLE, 2002), F_TEMP);
  // The name goes through the field table, while T_CARRAY is computed as (6 << 25) | 3016, so
  // equality shows that the table and test_fields.hpp agree. Renumbering a field means changing
  // both.
  auto [id, err] = atmi::BFldId("T_CARRAY");
  ASSERT_OK(err);
  EXPECT_EQ(id, T_CARRAY);
  auto [name, err2] = atmi::BFname(T_SHORT);
  ASSERT_OK(err2);
  EXPECT_EQ(name, "T_SHORT");

  auto [bad, err3] = atmi::BFldId("NO_SUCH_FIELD");
  EXPECT_TRUE(err3);
  EXPECT_EQ(bad, 0);
  // The id is well formed, but number 9999 has no name in the table. A failed lookup gives an
  // error together with an empty value: 0 for an id, "" for a name.
  auto [noname, err4] = atmi::BFname(atmi::BMkFldId(BFLD_LONG, 9999));
  EXPECT_TRUE(err4);
  EXPECT_EQ(noname, "");
}

using UbfRead = UbfTest;

// Fields are written first, then read back through one table, so that each field type is tied to
// the C++ type its value must hold.
TEST_F(UbfRead, BGetGivesEachTypeItsOwnAlternative) {
  ASSERT_OK(ub_.BChg(T_SHORT, 0, int16_t{-2}));
  ASSERT_OK(ub_.BChg(T_LONG, 0, 100000));
  // BChg has just filled occurrence 0, so BAdd appends -5 as occurrence 1, which the table below
  // reads separately.
  ASSERT_OK(ub_.BAdd(T_LONG, -5));
  ASSERT_OK(ub_.BChg(T_CHAR, 0, uint8_t{'A'}));
  ASSERT_OK(ub_.BChg(T_FLOAT, 0, 1.5f));
  ASSERT_OK(ub_.BChg(F_TEMP, 0, 21.5));
  ASSERT_OK(ub_.BChg(F_TAG, 0, std::string("probe-1")));
  ASSERT_OK(ub_.BChg(T_CARRAY, 0, std::vector<uint8_t>{0, 1, 255}));

  struct Case {
    int id;
    int occ;
    atmi::UBFValue want;
  } cases[] = {
      {T_SHORT, 0, int16_t{-2}},
      {T_LONG, 0, int64_t{100000}},
      {T_LONG, 1, int64_t{-5}},
      {T_CHAR, 0, uint8_t{'A'}},
      {T_FLOAT, 0, 1.5f},
      {F_TEMP, 0, 21.5},
      {F_TAG, 0, std::string("probe-1")},
      {T_CARRAY, 0, std::vector<uint8_t>{0, 1, 255}},
  };
  for (const auto& c : cases) {
    auto [v, err] = ub_.BGet(c.id, c.occ);
    ASSERT_OK(err);
    // Comparing the values already covers the alternative; checking the index on its own makes a
    // wrong type show up apart from a wrong value.
    EXPECT_EQ(v.index(), c.want.index()) << std::hex << c.id;
    EXPECT_TRUE(v == c.want) << std::hex << c.id;
  }

  // Type code 7 is no field type: refused before the buffer is read.
  auto [none, err] = ub_.BGet(Fid(7, 3000), 0);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "14: Invalid field");
  EXPECT_NE(err.AtmiRecord(), nullptr);

  // T_SHORT was written once, so occurrence 1 is missing although the field exists.
  auto [absent, err2] = ub_.BGet(T_SHORT, 1);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(absent));
  EXPECT_EQ(err2.Code(), BNOTPRES);
}

// What the typed family makes of each field: the middleware converts.
TEST_F(UbfRead, TypedFamilyConvertsThroughTheMiddleware) {
  ASSERT_OK(ub_.BChg(F_TEMP, 0, 21.5));
  ASSERT_OK(ub_.BChg(T_STRING, 0, std::string("42")));
  ASSERT_OK(ub_.BChg(T_LONG, 0, -7));
  ASSERT_OK(ub_.BChg(T_CHAR, 0, uint8_t{'A'}));
  ASSERT_OK(ub_.BChg(T_CARRAY, 0, std::vector<uint8_t>{'h', 'i', 0, 't'}));

  EXPECT_EQ(ub_.BGetFloat64(F_TEMP, 0).first, 21.5);
  EXPECT_EQ(ub_.BGetString(F_TEMP, 0).first, "21.5");
  EXPECT_EQ(ub_.BGetFloat32(F_TEMP, 0).first, 21.5f);
  // Conversion to an integer drops the fraction: 21.5 reads as 21, not 22.
  EXPECT_EQ(ub_.BGetInt64(F_TEMP, 0).first, 21);
  EXPECT_EQ(ub_.BGetInt16(T_STRING, 0).first, 42);
  EXPECT_EQ(ub_.BGetFloat64(T_STRING, 0).first, 42.0);
  EXPECT_EQ(ub_.BGetInt64(T_LONG, 0).first, -7);
  EXPECT_EQ(ub_.BGetString(T_LONG, 0).first, "-7");
  EXPECT_EQ(ub_.BGetInt64(T_CHAR, 0).first, 65);
  EXPECT_EQ(ub_.BGetByte(T_CHAR, 0).first, 'A');
  // The bytes are the two characters alone, without the string's terminating zero.
  EXPECT_EQ(ub_.BGetByteArr(T_STRING, 0).first, (std::vector<uint8_t>{'4', '2'}));
  // A text ends at its first zero byte.
  EXPECT_EQ(ub_.BGetString(T_CARRAY, 0).first, "hi");

  // A conversion the middleware refuses comes back as its error and 0.
  ASSERT_OK(ub_.BChg(T_STRING, 0, std::string("abc")));
  auto [n, err] = ub_.BGetInt64(T_STRING, 0);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err);
  // A refused conversion carries a UBF record, whereas the invalid type code in the test above
  // carries an ATMI one.
  EXPECT_NE(err.UbfRecord(), nullptr);
}

TEST_F(UbfRead, AbsentOccurrencesAndCounts) {
  auto [v, err] = ub_.BGetInt16(T_SHORT, 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(err.Code(), BNOTPRES);
  EXPECT_FALSE(ub_.BPres(T_SHORT, 0));
  auto [s, err2] = ub_.BGetString(T_STRING, 0);
  EXPECT_EQ(s, "");
  EXPECT_TRUE(err2);

  // Adding to an absent field starts at occurrence 0, so three adds fill 0, 1 and 2, and
  // occurrence 3 is the first one missing.
  for (int i = 0; i < 3; ++i) ASSERT_OK(ub_.BAdd(T_SHORT, i));
  EXPECT_TRUE(ub_.BPres(T_SHORT, 2));
  EXPECT_FALSE(ub_.BPres(T_SHORT, 3));
  auto [count, err3] = ub_.BOccur(T_SHORT);
  ASSERT_OK(err3);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(ub_.BOccur(T_LONG).first, 0);
}

using UbfWrite = UbfTest;

// Every kind is written as the middleware's own kind of it: a string field
// shows which (an unsigned byte 65 went as the long 65, not as the char 'A').
TEST_F(UbfWrite, EveryKindOfValueThroughBChgAndBAdd) {
  struct Case {
    const char* kind;
    atmi::UBFInput value;
    std::string text;
  } cases[] = {
      {"int", -1, "-1"},
      {"unsigned int", 4000000000u, "4000000000"},
      {"int8", int8_t{-128}, "-128"},
      {"int16", int16_t{-2}, "-2"},
      {"int32", int32_t{-70000}, "-70000"},
      {"int64", int64_t{-5000000000}, "-5000000000"},
      {"uint8", uint8_t{65}, "65"},
      {"uint16", uint16_t{65534}, "65534"},
      {"uint32", uint32_t{4294967295u}, "4294967295"},
      {"uint64 max keeps its low bits", std::numeric_limits<uint64_t>::max(), "-1"},
      {"float", 1.5f, "1.5"},
      {"double", 21.5, "21.5"},
      {"text", std::string("abc"), "abc"},
      {"text with zero byte", std::string("ab\0cd", 5), "ab"},
      // Either side of the area a text is first read into, and far past it.
      {"text of 255 bytes", std::string(255, 'a'), std::string(255, 'a')},
      {"text of 256 bytes", std::string(256, 'b'), std::string(256, 'b')},
      {"text of 5000 bytes", std::string(5000, 'c'), std::string(5000, 'c')},
      {"byte array", std::vector<uint8_t>{'x', 'y', 'z', '1', '2'}, "xyz12"},
  };
  for (const auto& c : cases) {
    // Occurrence 0 is overwritten each time, so a short value following a long one, such as the 5
    // bytes after the 5000, must leave no old text behind.
    ASSERT_OK(ub_.BChg(T_STRING, 0, c.value));
    EXPECT_EQ(ub_.BGetString(T_STRING, 0).first, c.text) << c.kind;
    // T_NAME instead gains one occurrence per case, in table order. The checks after the loop rely
    // on that: occurrence 5 is the "int64" row, so inserting a row before it shifts the index.
    ASSERT_OK(ub_.BAdd(T_NAME, c.value));
  }
  EXPECT_EQ(ub_.BOccur(T_NAME).first, static_cast<int>(std::size(cases)));
  EXPECT_EQ(ub_.BGetString(T_NAME, 5).first, "-5000000000");

  // In a char field the same byte 65 ends up as the character 'A', unlike in the string field
  // above.
  ASSERT_OK(ub_.BChg(T_CHAR, 0, uint8_t{65}));
  EXPECT_EQ(ub_.BGetByte(T_CHAR, 0).first, 'A');
  ASSERT_OK(ub_.BChg(F_TEMP, 0, 21.5));
  EXPECT_EQ(ub_.BGetFloat64(F_TEMP, 0).first, 21.5);
}

TEST_F(UbfWrite, UnwritableKindsAreRefusedAndChangeNothing) {
  ASSERT_OK(ub_.BChg(T_LONG, 0, 1));
  auto used = ub_.BUsed().first;
  for (const atmi::UBFInput& v : {atmi::UBFInput(true), atmi::UBFInput(std::monostate{})}) {
    // Both calls run before the loop body looks at either error.
    for (const atmi::UBFError& err : {ub_.BChg(T_LONG, 0, v), ub_.BAdd(T_LONG, v)}) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Error(), "14: Cannot determine field type");
      EXPECT_NE(err.AtmiRecord(), nullptr);
    }
  }
  // An occurrence added by a refused BAdd would show here as a larger used size.
  EXPECT_EQ(ub_.BUsed().first, used);
  EXPECT_EQ(ub_.BGetInt64(T_LONG, 0).first, 1);
}

// Empty is not absent: the read succeeds with no bytes and the length is 0, where a missing
// occurrence would give an error.
TEST_F(UbfWrite, EmptyByteArrayIsAnEmptyOccurrence) {
  ASSERT_OK(ub_.BChg(T_CARRAY, 0, std::vector<uint8_t>{}));
  auto [bytes, err] = ub_.BGetByteArr(T_CARRAY, 0);
  ASSERT_OK(err);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(ub_.BLen(T_CARRAY, 0).first, 0);
}

TEST_F(UbfWrite, MiddlewareRefusalsComeBackAsItsErrors) {
  auto err = ub_.BChg(T_LONG, 0, std::string("not a number"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.UbfRecord(), nullptr);
  // The failed write must not leave a zero or half-made occurrence behind.
  EXPECT_FALSE(ub_.BPres(T_LONG, 0));
  EXPECT_TRUE(ub_.BChg(0, 0, 1));  // no field
}

TEST_F(UbfWrite, TwoViewsShareOneBufferThroughTpRealloc) {
  atmi::TypedUBF other(buf_);
  ASSERT_OK(ub_.BChg(F_TAG, 0, std::string("t")));
  EXPECT_EQ(other.BGetString(F_TAG, 0).first, "t");

  auto before = other.BSizeof().first;
  ASSERT_FALSE(ub_.TpRealloc(before + 100000));
  // Both views refer to the fixture's own buf_, not to copies, which is how `other` keeps working
  // if the reallocation moves the buffer.
  EXPECT_EQ(&other.GetBuf(), &buf_);
  // C_len keeps the 65536 set at allocation; the grown size has to be asked for with BSizeof.
  EXPECT_EQ(buf_.C_len, 64 * 1024);
  EXPECT_GE(other.BSizeof().first, before + 100000);
  // 90000 bytes exceed the original 65536, so this write through the second view succeeds only in
  // the enlarged buffer.
  ASSERT_OK(other.BChg(T_CARRAY, 0, std::vector<uint8_t>(90000, 1)));
  // The length is checked rather than the bytes, because a value this large is beyond what a read
  // takes.
  EXPECT_EQ(ub_.BLen(T_CARRAY, 0).first, 90000);
  EXPECT_EQ(ub_.BGetString(F_TAG, 0).first, "t");
}

// The largest value a read takes is 65,536 bytes.
TEST_F(UbfWrite, ValuesBeyondTheReadAreaAreRefusedOnRead) {
  // The buffer must grow first: 70000 bytes would not fit in 65536, and the write would fail
  // before the read limit was reached.
  ASSERT_FALSE(ub_.TpRealloc(256 * 1024));
  ASSERT_OK(ub_.BChg(T_CARRAY, 0, std::vector<uint8_t>(70000, 2)));
  auto [bytes, err] = ub_.BGetByteArr(T_CARRAY, 0);
  EXPECT_TRUE(err);
  // An oversized value is refused whole, not cut to the limit.
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
