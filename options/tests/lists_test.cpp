/*
 * Checks the list helpers on filled and empty lists, and that any stops calling its predicate
 * after a hit.
 */
#include "options/lists.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using List = std::vector<std::string>;

TEST(Lists, AppendAndConcatenate) {
  List l = {"a"};
  options::append(l, "b");
  EXPECT_EQ(l, (List{"a", "b"}));
  EXPECT_EQ(options::cats({l, {}, {"c"}}), (List{"a", "b", "c"}));
  EXPECT_EQ(options::cats({}), List{});
  // cat takes the lists as separate arguments; l already holds "b" from the append above.
  EXPECT_EQ(options::cat(l, List{"c", "d"}, List{}), (List{"a", "b", "c", "d"}));
}

TEST(Lists, AnyStopsAtTheFirstHit) {
  int tested = 0;
  auto is_b = [&tested](const std::string& s) {
    ++tested;
    return s == "b";
  };
  EXPECT_TRUE(options::any(is_b, {"a", "b", "b", "c"}));
  // One call for "a" and one for the first "b".
  EXPECT_EQ(tested, 2);
  EXPECT_FALSE(options::any(is_b, {"x", "y"}));
  EXPECT_FALSE(options::any(is_b, {}));
}

}  // namespace
