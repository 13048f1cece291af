#include "options/settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "options/registry.hpp"

namespace {

// A program that replaces none of the text callbacks still gets their texts
// when it calls them itself, as it does to print its own help.
TEST(Settings, TextCallbacksGiveTheirDefaultsWhenNotReplaced) {
  options::String({"-c", "--connstring"}, "", "MySQL Connection string");
  options::ReqArg({"-n"}, "N", "Readings to take",
                  [](const std::string&) { return options::Error(); });
  const std::string table =
      "Options:\n"
      "  -c    --connstring=  MySQL Connection string\n"
      "  -n N                 Readings to take\n";
  struct Case {
    const char* name;
    const options::Setting<options::TextFunc>& setting;
    std::string want;
  };
  const Case cases[] = {
      {"Help", options::Help, table},
      {"Usage", options::Usage, "Usage of options_tests:\n" + table},
      {"Synopsis", options::Synopsis, " [\\-c|\\-\\-connstring ] [\\-n N]"},
      {"Description", options::Description,
       "To add a description to your program, define flagwise.Description.\n\n"
       "If you want paragraphs, just use two newlines in a row, like latex."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.setting(), c.want) << c.name;

  options::Help = [] { return std::string("mine\n"); };
  EXPECT_EQ(options::Help(), "mine\n");
  EXPECT_EQ(options::Usage(), "Usage of options_tests:\nmine\n");
}

}  // namespace
