/*
 * Gives tests one private MariaDB instance, described by the env file in its directory and driven
 * through scripts/testdb.sh. GetTestDb loads the record on first use, and the record's methods
 * pass its dir to the script to say which instance is meant. Port 0 marks a record without an
 * instance.
 */
#include "testsupport/testdb.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "testsupport/process.hpp"

namespace testsupport {
namespace {

const std::string kScript = std::string(HEATREC_SOURCE_DIR) + "/scripts/testdb.sh";

TestDb Load() {
  TestDb db;
  const char* dir = std::getenv("HEATREC_TESTDB_DIR");
  if (!dir) return db;
  std::map<std::string, std::string> vars = ReadEnvFile(std::string(dir) + "/env");
  if (vars.empty()) return db;
  db.dir = dir;
  // A missing PORT reads as an empty string, which atoi turns into 0.
  db.port = std::atoi(vars["PORT"].c_str());
  db.socket = vars["SOCKET"];
  db.ca_file = vars["CA_FILE"];
  db.database = vars["DATABASE"];
  db.user = vars["USER"];
  db.password = vars["PASSWORD"];
  db.nopw_user = vars["NOPW_USER"];
  db.old_user = vars["OLD_USER"];
  db.old_password = vars["OLD_PASSWORD"];
  db.ed_user = vars["ED_USER"];
  db.ed_password = vars["ED_PASSWORD"];
  return db;
}

void RunScript(const std::vector<std::string>& args, const std::string& input, std::string* out) {
  std::vector<std::string> argv = {"/bin/bash", kScript};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = Run(argv, input, {}, 120s);
  // EXPECT marks the test as failed but lets it go on, so out is still filled.
  EXPECT_EQ(r.exit_status, 0) << "testdb.sh " << args[0] << " failed: " << r.err;
  if (out) *out = r.out;
}

}  // namespace

std::string TestDb::Dsn(const std::string& params) const {
  std::string dsn =
      user + ":" + password + "@tcp(127.0.0.1:" + std::to_string(port) + ")/" + database;
  if (!params.empty()) dsn += "?" + params;
  return dsn;
}

std::string TestDb::Sql(const std::string& sql) const {
  std::string out;
  // The SQL travels on standard input, so it needs no shell quoting.
  RunScript({"sql", dir, "--batch", "--skip-column-names", database}, sql, &out);
  return out;
}

void TestDb::Down() const { RunScript({"down", dir}, "", nullptr); }
void TestDb::Up() const { RunScript({"up", dir}, "", nullptr); }

const TestDb& GetTestDb() {
  static const TestDb db = Load();
  // Stands outside the one-time load, so each test that asks for a missing instance fails, not
  // just the first.
  if (db.port == 0) ADD_FAILURE() << "the private test database is not running (run through ctest)";
  return db;
}

}  // namespace testsupport
