// kvtcall from the shell's side: what it prints and how it exits.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "calls_fixture.hpp"

namespace {

using namespace callstest;

// Runs the kvtcall binary as a process against a live test server and checks its exit status and
// both output streams. One test sends a table of argument lists and inputs through a single
// server; the other keeps the call fixed and varies only how the field table variable is missing.
class KvtcallTest : public ServerTest {};

TEST_F(KvtcallTest, ExitStatusAndOutput) {
  auto srv = StartServer();
  std::string file = rundir_ + "/request.txt";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before kvtcall reads it.
  std::ofstream(file) << "# a comment\nT_DATA\tfrom a file\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit;
    std::string out;  // expected in standard output
    std::string err;  // expected in standard error (one line)
  } cases[] = {
      {{"ECHO"}, "T_DATA\thello\n", 0, "T_DATA\thello\n", ""},
      {{"ECHO"}, "", 0, "", ""},
      {{"-f", file, "ECHO"}, "", 0, "T_DATA\tfrom a file\n", ""},
      // TPFAIL with rcode 42; with rcode 0 it is 1 (heatrecsv's tests show it).
      {{"FAIL"}, "T_DATA\tdenied\n", 3, "T_DATA\tdenied\n", ""},
      {{"NOSUCH"}, "T_DATA\tx\n", 2, "", "NOSUCH: no such service"},
      {{"NORET"}, "T_DATA\tx\n", 2, "", "NORET: service error"},
      {{"ECHO"}, "NO_SUCH_FIELD\tx\n", 2, "", "bad request"},
      {{"-f", rundir_ + "/missing", "ECHO"}, "", 2, "", "cannot read"},
      {{}, "", 2, "", "usage"},
      {{"-n", "0", "ECHO"}, "", 2, "", "-n needs a positive number"},
      {{"-n", "200", "ECHO"}, "T_DATA\tx\n", 0, "calls: 200\ncalls/s: ", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{Bin("kvtcall")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::Run(argv, c.input, env());
    std::string what = c.args.empty() ? "(no arguments)" : c.args.back();
    EXPECT_EQ(r.exit_status, c.exit) << what << ": " << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << what << ": " << r.out;
    if (c.exit == 2) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
      // The first newline must be the last character. Empty output would pass here, as npos equals
      // 0 - 1 wrapped round, but the check above stops it because all rows with exit 2 expect some
      // text.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, "") << what;
    }
    // Only the -n row starts so. Its figures vary from run to run, so just the labels are looked
    // for, at the start of a line.
    if (c.out.rfind("calls", 0) == 0) {
      EXPECT_NE(r.out.find("\np50: "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\np99: "), std::string::npos) << r.out;
    }
  }
}

// A shell without the field tables is told what it lacks.
TEST_F(KvtcallTest, ARequestWithoutFieldTablesNamesTheVariable) {
  for (const char* tables : {"", "KVT_FIELDTBLS="}) {
    testsupport::Env e{"KVT_RUNDIR=" + rundir_};
    if (*tables) e.push_back(tables);
    // SetUp put the variable into this process, so the first round must remove it here as well as
    // leave it out of e; the second passes it empty. Both must give the same message.
    if (!*tables) unsetenv("KVT_FIELDTBLS");
    auto r = testsupport::Run({Bin("kvtcall"), "ECHO"}, "T_DATA\tx\n", e);
    setenv("KVT_FIELDTBLS", KVT_TEST_FIELDS, 1);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err,
              "kvtcall: bad request: unknown field or function name (KVT_FIELDTBLS is not set)\n");
  }
}

}  // namespace
