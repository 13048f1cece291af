// The binary image: Bwrite and Bread.
#include <gtest/gtest.h>

#include <cmath>

#include "ubf_fixture.hpp"

using namespace ubftest;

namespace {

uint32_t Crc32(const std::string& s) {
  uint32_t crc = ~0u;
  for (unsigned char c : s) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

// Sets a little-endian word of an image and fixes its checksum, so the image
// is refused for what the word says and not for its checksum.
std::string Patch(std::string image, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<char>(v >> (8 * i));
  image.resize(image.size() - 4);
  uint32_t crc = Crc32(image);
  for (int i = 0; i < 4; ++i) image += static_cast<char>(crc >> (8 * i));
  return image;
}

}  // namespace

TEST(UbfSerialize, RoundTripOfEveryType) {
  Buf b;
  ASSERT_EQ(AddShort(b, T_SHORT, -2), 0);
  ASSERT_EQ(AddLong(b, T_LONG, -9000000000L), 0);
  ASSERT_EQ(AddChar(b, T_CHAR, '\0'), 0);
  ASSERT_EQ(AddFloat(b, T_FLOAT, 1.25f), 0);
  ASSERT_EQ(AddDouble(b, T_TEMP, std::nan("0x123")), 0);
  ASSERT_EQ(AddDouble(b, T_TEMP, 21.5), 0);
  ASSERT_EQ(AddString(b, T_TAG, "tag"), 0);
  ASSERT_EQ(AddString(b, T_TAG, ""), 0);
  ASSERT_EQ(AddBytes(b, T_CARRAY, std::string("\0\xff", 2)), 0);
  ASSERT_EQ(AddBytes(b, T_CARRAY, ""), 0);
  std::string image = Write(b);
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image.substr(0, 6), std::string("KUBI\x01\x00", 6));

  Buf back;
  ASSERT_EQ(AddString(back, T_STRING2, "replaced"), 0);
  ASSERT_EQ(ReadFrom(Bread, back, image), 0) << Berror;
  EXPECT_EQ(Contents(back), Contents(b));
  EXPECT_EQ(Bsizeof(back), 4096);

  // An empty buffer has an image too.
  Buf empty, into;
  ASSERT_EQ(AddLong(into, T_LONG, 1), 0);
  ASSERT_EQ(ReadFrom(Bread, into, Write(empty)), 0);
  EXPECT_EQ(Bused(into), 16);
}

TEST(UbfSerialize, RefusesTruncatedAndCorruptedImages) {
  Buf b;
  ASSERT_EQ(AddDouble(b, T_TEMP, 21.5), 0);  // record at 16: id, length 8, value
  ASSERT_EQ(AddString(b, T_TAG, "abc"), 0);  // record at 32: id, length 4, "abc\0"
  const std::string good = Write(b);
  ASSERT_EQ(good.size(), 16u + 16 + 12 + 4);
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"head only", good.substr(0, 16)},
      {"no checksum", good.substr(0, good.size() - 4)},
      {"a byte short", good.substr(0, good.size() - 1)},
      {"bad magic", Patch(good, 0, 0x4942554C)},
      {"version 2", Patch(good, 4, 2)},
      {"reserved bits", Patch(good, 4, 0x10001)},
      {"count too high", Patch(good, 8, 3)},
      {"count too low", Patch(good, 8, 1)},
      {"count beyond the body", Patch(good, 8, 0xFFFFFFFF)},
      {"body length short", Patch(good, 12, 27)},
      {"bad type", Patch(good, 16, 0x7F0007D2)},
      {"field number 0", Patch(good, 16, 0x08000000)},
      {"double of 9 bytes", Patch(good, 20, 9)},
      {"length beyond the body", Patch(good, 36, 100)},
      {"string without zero", Patch(good, 40, 0x64636261)},
      {"out of order", Patch(good, 16, 0x0C000001)},  // a carray before the string
  };
  std::string flipped = good;
  flipped[25] ^= 1;  // a bit of the double, checksum left as it was
  cases.emplace_back("checksum mismatch", flipped);
  for (const auto& [what, image] : cases) {
    Buf into;
    ASSERT_EQ(AddLong(into, T_LONG, 5), 0);
    EXPECT_EQ(ReadFrom(Bread, into, image), -1) << what;
    EXPECT_EQ(Berror, BBADIMAGE) << what;
    EXPECT_EQ(Print(into), "T_LONG\t5\n") << what;
  }
  // A body longer than the buffer could hold is refused before it is read.
  alignas(8) char small[32];
  ASSERT_EQ(Binit(small, sizeof small), 0);
  EXPECT_EQ(ReadFrom(Bread, small, good), -1);
  EXPECT_EQ(Berror, BNOSPACE);
  EXPECT_EQ(ReadFrom(Bread, small, Patch(good, 12, 0x7FFFFFF0)), -1);
  EXPECT_EQ(Berror, BNOSPACE);
}

TEST(UbfSerialize, ImageThatDoesNotFitTheStreamIsAnError) {
  Buf b;
  ASSERT_EQ(AddString(b, T_TAG, "twenty bytes of text"), 0);
  char area[16];
  FILE* f = fmemopen(area, sizeof area, "wb");
  EXPECT_EQ(Bwrite(b, f), -1);
  EXPECT_EQ(Berror, BEUNIX);
  std::fclose(f);
}
