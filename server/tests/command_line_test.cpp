// heatrecsv's own command line, after "--", answered by the server binary
// itself: usage, option errors, the option list and the manual page, byte for
// byte, and none of it leaves anything in the run directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "server_registry_output.hpp"
#include "testsupport/process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;

std::string Bin(const char* name) { return testsupport::BinDir() + "/" + name; }

const std::string kUsage = options_expected::ServerUsage("heatrecsv");
// Dated March 5, 2024 (UTC), the day SOURCE_DATE_EPOCH names.
const std::string kDateEpoch = "1709640000";
const std::string kManpage = options_expected::ServerManpage("heatrecsv", "March 5, 2024");

// Everything under dir, as relative paths; empty when dir does not exist.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.insert(std::filesystem::relative(it->path(), dir).string());
  }
  return names;
}

TEST(HeatrecsvCommandLine, OptionsAfterTheSeparatorPrintExactlyAndEndTheProcess) {
  const struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string err = "";  // the runtime's word on what stands before "--"
  } cases[] = {
      {{"--", "--help"}, kUsage + "\n", 0},
      {{"--", "-h"}, kUsage + "\n", 0},
      {{"-r", "/elsewhere", "--", "-h", "-c", "x"}, kUsage + "\n", 0},
      {{"--", "--xyz"}, kUsage + "\n\nBad flag: --xyz\n", 1},
      // --c begins both --connstring and --create-manpage.
      {{"--", "--c", "x"}, kUsage + "\n\nBad flag: --c\n", 1},
      {{"--", "-cx", "VALUE"}, kUsage + "\n\nBad flag: -x\n", 1},
      {{"--", "-c"}, "Flag -c requires argument!\n", 1},
      {{"--", "-c", "-x"}, "Flag -c requires argument!\n", 1},
      {{"--", "-c", ""}, "Flag -c requires argument!\n", 1},
      {{"--", "--connstring"}, "Flag --connstring requires argument!\n", 1},
      {{"--", "--conn"}, "Flag --conn requires argument!\n", 1},
      {{"--", "--help=1"}, "Flag --help=1 doesn't want an argument!\n", 1},
      {{"--", "--list-options"}, "--connstring\n--help\n", 0},
      {{"--list"}, "--connstring\n--help\n", 0, "kvt: ignoring unknown server option \"--list\"\n"},
      {{"--", "--create-manpage"}, kManpage, 0},
      {{"--cr", "--"}, kManpage, 0, "kvt: ignoring unknown server option \"--cr\"\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " '" + a + "'";
    SCOPED_TRACE("heatrecsv" + shown);
    testsupport::TempDir scratch("heatrecsv-cli");
    std::vector<std::string> argv{Bin("heatrecsv")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::Run(
        argv, "", {"KVT_RUNDIR=" + scratch.path() + "/run", "SOURCE_DATE_EPOCH=" + kDateEpoch},
        30s);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Listing(scratch.path()), std::set<std::string>{});
  }
}

// The usage is printed wherever the run directory would be, or whatever stands
// there, and nothing is made or left in it.
TEST(HeatrecsvCommandLine, HelpWorksWithAnyRunDirectoryAndLeavesNothingThere) {
  testsupport::TempDir scratch("heatrecsv-cli");
  const std::string& base = scratch.path();
  std::ofstream(base + "/file") << "";
  std::filesystem::create_directories(base + "/open/srv");
  chmod((base + "/open").c_str(), 0777);
  std::filesystem::create_directories(base + "/used/srv");
  std::filesystem::create_directories(base + "/used/svc/HEATREC");
  const std::string default_dir = "/tmp/kvt-" + std::to_string(geteuid());
  const struct Case {
    const char* what;
    std::vector<std::string> env_argv;  // how the server is started
    std::string rundir;                 // where its socket would go
  } cases[] = {
      // Only its socket is looked for there: other programs may use it meanwhile.
      {"unset", {"/usr/bin/env", "-u", "KVT_RUNDIR"}, default_dir},
      {"not yet there", {"/usr/bin/env", "KVT_RUNDIR=" + base + "/new/run"}, base + "/new/run"},
      {"a file", {"/usr/bin/env", "KVT_RUNDIR=" + base + "/file"}, base + "/file"},
      {"below a file", {"/usr/bin/env", "KVT_RUNDIR=" + base + "/file/run"}, base + "/file/run"},
      {"open to all", {"/usr/bin/env", "KVT_RUNDIR=" + base + "/open"}, base + "/open"},
      {"in use", {"/usr/bin/env", "KVT_RUNDIR=" + base + "/used"}, base + "/used"},
      {"named by -r",
       {"/usr/bin/env", "KVT_RUNDIR=" + base + "/used", "-r", base + "/new/r"},
       base + "/new/r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::set<std::string> before = Listing(base);
    std::vector<std::string> argv = c.env_argv;
    // -r stands among the server's own arguments, after the program.
    auto r_at = std::find(argv.begin(), argv.end(), "-r");
    argv.insert(r_at, Bin("heatrecsv"));
    argv.insert(argv.end(), {"--", "--help"});
    Child server(argv);
    auto r = server.Wait(30s);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, kUsage + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Listing(base), before);
    EXPECT_FALSE(
        std::filesystem::exists(c.rundir + "/srv/" + std::to_string(server.pid()) + ".sock"));
  }
}

}  // namespace
