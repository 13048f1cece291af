#include "collations.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace db {
namespace {

TEST(Collations, TableShape) {
  const std::vector<Collation>& table = Collations();
  EXPECT_EQ(219u, table.size());
  std::set<std::string> names;
  std::set<int> ids;
  for (const Collation& c : table) {
    SCOPED_TRACE(c.name);
    names.insert(c.name);
    ids.insert(c.id);
    EXPECT_GE(c.id, 1);
    EXPECT_LE(c.id, 247);
    EXPECT_EQ(c.id, CollationId(c.name));
  }
  EXPECT_EQ(table.size(), names.size());
  EXPECT_EQ(table.size(), ids.size());
}

TEST(Collations, UnicodeSets) {
  struct Set {
    std::string name;
    int general_ci, bin, first_language;
  };
  const std::vector<Set> sets = {
      {"utf8", 33, 83, 192},  {"utf8mb4", 45, 46, 224}, {"ucs2", 35, 90, 128},
      {"utf16", 54, 55, 101}, {"utf32", 60, 61, 160},
  };
  const std::vector<std::string> languages = {
      "unicode",    "icelandic", "latvian",  "romanian", "slovenian",   "polish",
      "estonian",   "spanish",   "swedish",  "turkish",  "czech",       "danish",
      "lithuanian", "slovak",    "spanish2", "roman",    "persian",     "esperanto",
      "hungarian",  "sinhala",   "german2",  "croatian", "unicode_520", "vietnamese",
  };
  for (const Set& set : sets) {
    SCOPED_TRACE(set.name);
    EXPECT_EQ(set.general_ci, CollationId(set.name + "_general_ci"));
    EXPECT_EQ(set.bin, CollationId(set.name + "_bin"));
    for (size_t i = 0; i < languages.size(); ++i) {
      const std::string name = set.name + "_" + languages[i] + "_ci";
      EXPECT_EQ(set.first_language + static_cast<int>(i), CollationId(name)) << name;
    }
  }
  EXPECT_EQ(223, CollationId("utf8_general_mysql500_ci"));
  EXPECT_EQ(159, CollationId("ucs2_general_mysql500_ci"));
  // Well-known anchors.
  EXPECT_EQ(33, CollationId("utf8_general_ci"));
  EXPECT_EQ(224, CollationId("utf8mb4_unicode_ci"));
  EXPECT_EQ(247, CollationId("utf8mb4_vietnamese_ci"));
  EXPECT_EQ(183, CollationId("utf32_vietnamese_ci"));
}

TEST(Collations, OtherCharacterSets) {
  const std::vector<std::pair<std::string, int>> others = {
      {"big5_chinese_ci", 1},
      {"latin2_czech_cs", 2},
      {"dec8_swedish_ci", 3},
      {"cp850_general_ci", 4},
      {"latin1_german1_ci", 5},
      {"hp8_english_ci", 6},
      {"koi8r_general_ci", 7},
      {"latin1_swedish_ci", 8},
      {"latin2_general_ci", 9},
      {"swe7_swedish_ci", 10},
      {"ascii_general_ci", 11},
      {"ujis_japanese_ci", 12},
      {"sjis_japanese_ci", 13},
      {"cp1251_bulgarian_ci", 14},
      {"latin1_danish_ci", 15},
      {"hebrew_general_ci", 16},
      {"tis620_thai_ci", 18},
      {"euckr_korean_ci", 19},
      {"latin7_estonian_cs", 20},
      {"latin2_hungarian_ci", 21},
      {"koi8u_general_ci", 22},
      {"cp1251_ukrainian_ci", 23},
      {"gb2312_chinese_ci", 24},
      {"greek_general_ci", 25},
      {"cp1250_general_ci", 26},
      {"latin2_croatian_ci", 27},
      {"gbk_chinese_ci", 28},
      {"cp1257_lithuanian_ci", 29},
      {"latin5_turkish_ci", 30},
      {"latin1_german2_ci", 31},
      {"armscii8_general_ci", 32},
      {"cp1250_czech_cs", 34},
      {"cp866_general_ci", 36},
      {"keybcs2_general_ci", 37},
      {"macce_general_ci", 38},
      {"macroman_general_ci", 39},
      {"cp852_general_ci", 40},
      {"latin7_general_ci", 41},
      {"latin7_general_cs", 42},
      {"macce_bin", 43},
      {"cp1250_croatian_ci", 44},
      {"latin1_bin", 47},
      {"latin1_general_ci", 48},
      {"latin1_general_cs", 49},
      {"cp1251_bin", 50},
      {"cp1251_general_ci", 51},
      {"cp1251_general_cs", 52},
      {"macroman_bin", 53},
      {"utf16le_general_ci", 56},
      {"cp1256_general_ci", 57},
      {"cp1257_bin", 58},
      {"cp1257_general_ci", 59},
      {"utf16le_bin", 62},
      {"binary", 63},
      {"armscii8_bin", 64},
      {"ascii_bin", 65},
      {"cp1250_bin", 66},
      {"cp1256_bin", 67},
      {"cp866_bin", 68},
      {"dec8_bin", 69},
      {"greek_bin", 70},
      {"hebrew_bin", 71},
      {"hp8_bin", 72},
      {"keybcs2_bin", 73},
      {"koi8r_bin", 74},
      {"koi8u_bin", 75},
      {"latin2_bin", 77},
      {"latin5_bin", 78},
      {"latin7_bin", 79},
      {"cp850_bin", 80},
      {"cp852_bin", 81},
      {"swe7_bin", 82},
      {"big5_bin", 84},
      {"euckr_bin", 85},
      {"gb2312_bin", 86},
      {"gbk_bin", 87},
      {"sjis_bin", 88},
      {"tis620_bin", 89},
      {"ujis_bin", 91},
      {"geostd8_general_ci", 92},
      {"geostd8_bin", 93},
      {"latin1_spanish_ci", 94},
      {"cp932_japanese_ci", 95},
      {"cp932_bin", 96},
      {"eucjpms_japanese_ci", 97},
      {"eucjpms_bin", 98},
      {"cp1250_polish_ci", 99},
  };
  ASSERT_EQ(87u, others.size());
  for (const auto& [name, id] : others) EXPECT_EQ(id, CollationId(name)) << name;
}

TEST(Collations, UnknownNames) {
  for (const char* name : {"", "UTF8_GENERAL_CI", "utf8_general_ci ", "utf8mb3_general_ci",
                           "latin1", "utf8_general"}) {
    EXPECT_FALSE(CollationId(name).has_value()) << name;
  }
  EXPECT_FALSE(CollationId(std::string_view("binary\0", 7)).has_value());
}

TEST(Collations, Unsafe) {
  const std::vector<std::string> unsafe = {
      "big5_chinese_ci", "sjis_japanese_ci", "gbk_chinese_ci",    "big5_bin",  "gb2312_bin",
      "gbk_bin",         "sjis_bin",         "cp932_japanese_ci", "cp932_bin",
  };
  size_t count = 0;
  for (const Collation& c : Collations()) {
    if (IsUnsafeCollation(c.name)) ++count;
  }
  EXPECT_EQ(unsafe.size(), count);
  for (const std::string& name : unsafe) {
    EXPECT_TRUE(IsUnsafeCollation(name)) << name;
    EXPECT_TRUE(CollationId(name).has_value()) << name;
  }
  EXPECT_FALSE(IsUnsafeCollation("BIG5_CHINESE_CI"));
  EXPECT_FALSE(IsUnsafeCollation("gb2312_chinese_ci"));
}

}  // namespace
}  // namespace db
