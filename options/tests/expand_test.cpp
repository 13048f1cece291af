/*
 * Checks Expand, which applies the entries of the shared Vars map one after another in key order,
 * each as a plain text replacement. The fixture empties the map around each test, so no entry
 * reaches the next one.
 */
#include <gtest/gtest.h>

#include <string>

#include "options/settings.hpp"

namespace {

class ExpandTest : public testing::Test {
 protected:
  void SetUp() override { options::Vars->clear(); }
  void TearDown() override { options::Vars->clear(); }
};

TEST_F(ExpandTest, EmptyVarsLeavesTextAlone) {
  EXPECT_EQ(options::Expand("Uses $DB at $HOST"), "Uses $DB at $HOST");
}

TEST_F(ExpandTest, ReplacesEveryOccurrence) {
  options::Vars["$DB"] = "heatrec";
  EXPECT_EQ(options::Expand("$DB or $DB"), "heatrec or heatrec");
  EXPECT_EQ(options::Expand("nothing here"), "nothing here");
}

TEST_F(ExpandTest, OccurrencesDoNotOverlap) {
  options::Vars["aa"] = "X";
  // The search resumes behind each hit: "aa" is found at 0 and 2, and the last "a" remains.
  EXPECT_EQ(options::Expand("aaaaa"), "XXa");
}

TEST_F(ExpandTest, EachEntryWorksOnThePreviousResult) {
  options::Vars["$A"] = "$B";
  options::Vars["$B"] = "b";
  // "$A" sorts first, so the text becomes "$B$B" and then "bb"; the opposite order would leave
  // "$Bb".
  EXPECT_EQ(options::Expand("$A$B"), "bb");
}

TEST_F(ExpandTest, EmptyKeyGoesBetweenEveryTwoCharacters) {
  options::Vars[""] = "-";
  const struct {
    std::string in, want;
  } cases[] = {
      {"abc", "a-b-c"},
      {"\xC3\xA9t\xE2\x82\xAC", "\xC3\xA9-t-\xE2\x82\xAC"},  // whole UTF-8 characters
      {"\xC3\xA9\xA9", "\xC3\xA9-\xA9"},                     // a stray byte stands alone
      {"a", "a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(options::Expand(c.in), c.want) << c.in;
}

}  // namespace
