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
  EXPECT_EQ(options::Expand("aaaaa"), "XXa");
}

TEST_F(ExpandTest, EachEntryWorksOnThePreviousResult) {
  options::Vars["$A"] = "$B";
  options::Vars["$B"] = "b";
  EXPECT_EQ(options::Expand("$A$B"), "bb");
}

TEST_F(ExpandTest, EmptyKeyGoesAroundEveryCharacter) {
  options::Vars[""] = "-";
  EXPECT_EQ(options::Expand("ab"), "-a-b-");
  EXPECT_EQ(options::Expand("\xC3\xA9t\xC3\xA9"), "-\xC3\xA9-t-\xC3\xA9-");  // whole characters
  EXPECT_EQ(options::Expand(""), "-");
}

}  // namespace
