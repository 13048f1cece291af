// The collation table by its invariants and a few well-known ids; the ids
// themselves are compared with a live server's in mysql_test.cpp.
#include "collations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace db {
namespace {

TEST(Collations, NamesAndIdsAreUniqueAndEveryNameFindsItsId) {
  const std::vector<Collation>& table = Collations();
  EXPECT_EQ(table.size(), 219u);
  std::set<std::string> names;
  std::set<int> ids;
  for (const Collation& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(names.insert(c.name).second) << "name twice";
    EXPECT_TRUE(ids.insert(c.id).second) << "id " << int{c.id} << " twice";
    EXPECT_GE(c.id, 1);
    EXPECT_LE(c.id, 247);
    EXPECT_EQ(CollationId(c.name), c.id);
    // Names are what the server shows: lower case, no blanks.
    EXPECT_TRUE(std::none_of(c.name.begin(), c.name.end(), [](unsigned char ch) {
      return std::isupper(ch) || std::isspace(ch);
    }));
  }
  EXPECT_TRUE(
      std::is_sorted(table.begin(), table.end(),
                     [](const Collation& a, const Collation& b) { return a.name < b.name; }));
}

TEST(Collations, WellKnownIds) {
  const std::vector<std::pair<std::string, int>> known = {
      {"utf8_general_ci", 33},
      {"latin1_swedish_ci", 8},
      {"utf8mb4_general_ci", 45},
      {"utf8mb4_unicode_ci", 224},
      {"binary", 63},
      {"big5_chinese_ci", 1},
      {"cp1250_polish_ci", 99},
      {"utf8mb4_vietnamese_ci", 247},
      {"utf32_vietnamese_ci", 183},
      {"utf8_general_mysql500_ci", 223},
      {"ucs2_general_mysql500_ci", 159},
  };
  for (const auto& [name, id] : known) EXPECT_EQ(CollationId(name), id) << name;
}

TEST(Collations, LanguagesRunConsecutivelyInEachUnicodeSet) {
  // The 24 language collations of a Unicode set follow one another in the same
  // order in every set.
  const std::vector<std::string> sets = {"utf8", "utf8mb4", "ucs2", "utf16", "utf32"};
  for (const std::string& set : sets) {
    SCOPED_TRACE(set);
    const auto first = CollationId(set + "_unicode_ci");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(CollationId(set + "_icelandic_ci"), *first + 1);
    EXPECT_EQ(CollationId(set + "_german2_ci"), *first + 20);
    EXPECT_EQ(CollationId(set + "_vietnamese_ci"), *first + 23);
    EXPECT_TRUE(CollationId(set + "_general_ci").has_value());
    EXPECT_TRUE(CollationId(set + "_bin").has_value());
  }
}

TEST(Collations, OnlyExactNamesAreFound) {
  // The name is compared as written: another case, a blank, a prefix or an alias
  // of the server's is no name of the table.
  for (const char* name : {"", "UTF8_GENERAL_CI", "Latin1_Swedish_Ci", "utf8_general_ci ",
                           " binary", "utf8mb3_general_ci", "latin1", "utf8_general"}) {
    EXPECT_FALSE(CollationId(name).has_value()) << name;
  }
  EXPECT_FALSE(CollationId(std::string_view("binary\0", 7)).has_value());
}

TEST(Collations, TheNineUnsafeOnesAreInTheTable) {
  size_t count = 0;
  for (const Collation& c : Collations()) {
    if (IsUnsafeCollation(c.name)) ++count;
  }
  EXPECT_EQ(count, 9u);
  for (const char* name : {"big5_chinese_ci", "sjis_japanese_ci", "gbk_chinese_ci", "cp932_bin"}) {
    EXPECT_TRUE(IsUnsafeCollation(name)) << name;
  }
  EXPECT_FALSE(IsUnsafeCollation("BIG5_CHINESE_CI"));
  EXPECT_FALSE(IsUnsafeCollation("gb2312_chinese_ci"));
  EXPECT_FALSE(IsUnsafeCollation("utf8_general_ci"));
}

}  // namespace
}  // namespace db
