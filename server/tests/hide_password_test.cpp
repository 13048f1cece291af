// The password leaves the argument area in every form the option can be given.
#include "hide_password.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Arguments as the kernel lays them out: one block, each followed by a NUL.
class ArgumentArea {
 public:
  explicit ArgumentArea(const std::vector<std::string>& args) {
    for (const std::string& a : args)
      block_.insert(block_.end(), a.c_str(), a.c_str() + a.size() + 1);
    for (size_t at = 0, i = 0; i < args.size(); at += args[i].size() + 1, ++i) {
      argv_.push_back(block_.data() + at);
    }
    argv_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(argv_.size()) - 1; }
  char** argv() { return argv_.data(); }
  std::string Text() const { return std::string(block_.begin(), block_.end()); }

 private:
  std::vector<char> block_;
  std::vector<char*> argv_;
};

std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += a + '\0';
  return text;
}

TEST(HidePasswords, EveryFormOfTheOption) {
  const std::string dsn = "rec:s3cr/t@tcp(db:3306)/heat";
  const std::string masked = "rec:xxxxxx@tcp(db:3306)/heat";
  struct Case {
    std::vector<std::string> args, shown;  // after the program name
  } cases[] = {
      {{"--", "-c", dsn}, {"--", "-c", masked}},
      {{"--", "--connstring", dsn}, {"--", "--connstring", masked}},
      {{"--", "--connstring=" + dsn}, {"--", "--connstring=" + masked}},
      {{"--", "--conn=" + dsn}, {"--", "--conn=" + masked}},
      {{"--", "-c" + dsn}, {"--", "-c" + masked}},
      {{"-x", "1", "--", "-c", dsn, "-c", "b:pw@/y"},
       {"-x", "1", "--", "-c", masked, "-c", "b:xx@/y"}},
      // However broken the rest, all that may be the password.
      {{"--", "-c", "au:Pw-S3cr3t/auditdb"}, {"--", "-c", "au:xxxxxxxxxxxxxxxxx"}},
      {{"--", "-c", "au:Pw:@/()x@tcp(h:1)"}, {"--", "-c", "au:xxxxxxxx@tcp(h:1)"}},
      // Before the separator -c is not ours, but the password is still one.
      {{"-c", dsn, "--"}, {"-c", masked, "--"}},
      // Without a password nothing changes; nor do paths and other options.
      {{"--", "-c", "rec@tcp(db:3306)/heat"}, {"--", "-c", "rec@tcp(db:3306)/heat"}},
      {{"-r", "/run/kvt:1", "-r/run/acme:x", "--", "--help"},
       {"-r", "/run/kvt:1", "-r/run/acme:x", "--", "--help"}},
      {{"--", "-hc" + dsn}, {"--", "-hc" + masked}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"/usr/bin/heatrecsv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> shown = {"/usr/bin/heatrecsv"};
    shown.insert(shown.end(), c.shown.begin(), c.shown.end());
    SCOPED_TRACE(Joined(args));
    ArgumentArea area(args);
    HidePasswords(area.argc(), area.argv());
    EXPECT_EQ(area.Text(), Joined(shown));
  }
}

}  // namespace
