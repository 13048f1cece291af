/*
 * Registers options through the string helpers, then checks the record each call leaves at the
 * back of the option list, the value cell it returns and the walk over the names. Each test looks
 * only at the newest entries, so options registered earlier do not disturb it.
 */
#include "options/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using List = std::vector<std::string>;

TEST(Registry, StringKeepsLongNamesAndShortCharacters) {
  std::string& cell = options::String({"-c", "--connstring"}, "", "MySQL Connection string");
  const options::opt& o = options::opts().back();
  EXPECT_EQ(o.names, List{"--connstring"});
  EXPECT_EQ(o.shortnames, "c");
  EXPECT_EQ(o.help, "MySQL Connection string");
  EXPECT_TRUE(o.needsArg);
  ASSERT_NE(o.allowsArg, nullptr);
  EXPECT_EQ(*o.allowsArg, "");
  EXPECT_EQ(cell, "");

  // std::nullopt means the value was accepted; a repeated option overwrites the cell, so the last
  // one wins.
  EXPECT_EQ(o.process("one"), std::nullopt);
  EXPECT_EQ(o.process("two"), std::nullopt);
  EXPECT_EQ(cell, "two");
}

TEST(Registry, NamesKeepTheCallersOrder) {
  std::string& cell =
      options::StringWithLabel({"--x-one", "-x", "--x-two", "-y"}, "start", "LABEL", "help");
  const options::opt& o = options::opts().back();
  EXPECT_EQ(o.names, (List{"--x-one", "--x-two"}));
  EXPECT_EQ(o.shortnames, "xy");
  EXPECT_EQ(*o.allowsArg, "LABEL");
  EXPECT_EQ(cell, "start");

  List visited;
  options::VisitAllNames([&visited](const std::string& n) { visited.push_back(n); });
  ASSERT_GE(visited.size(), 2u);
  EXPECT_EQ(List(visited.end() - 2, visited.end()), (List{"--x-one", "--x-two"}));
}

}  // namespace
