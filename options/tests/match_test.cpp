#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options/parser.hpp"

namespace {

struct MatchCase {
  std::string x;
  std::vector<std::string> flags;
  std::string want;
};

TEST(Match, ResolvesExactNamesAndUniqueAbbreviations) {
  const std::vector<std::string> server = {"--list-options", "--create-manpage", "--connstring",
                                           "--help"};
  const std::vector<MatchCase> cases = {
      {"--connstring", server, "--connstring"},
      {"--conn", server, "--connstring"},
      {"--cr", server, "--create-manpage"},
      {"--c", server, ""},                       // two candidates
      {"--xyz", server, ""},                     // none
      {"--connstringx", server, ""},             // longer than every entry
      {"--conn=VALUE", server, "--connstring"},  // cut at the first "="
      {"--help=1=2", server, "--help"},
      {"--=x", server, ""},  // "--" abbreviates them all
      {"", server, ""},
      {"", {"--only"}, "--only"},              // the empty text begins every entry
      {"=a", {"=ab"}, "=ab"},                  // an "=" in front is no cut
      {"--a", {"--ab", "--a"}, "--a"},         // exact beats prefix
      {"--dup", {"--dup", "--dup"}, "--dup"},  // a twice-registered name typed whole
      {"--du", {"--dup", "--dup"}, ""},        // and abbreviated: ambiguous
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(options::match(c.x, c.flags), c.want) << "x = " << c.x;
  }
}

}  // namespace
