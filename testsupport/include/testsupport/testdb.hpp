// The private MariaDB instance that the CTest fixture "testdb" starts for tests
// labelled "db" (HEATREC_TESTDB_DIR names its directory).
#pragma once

#include <string>

namespace testsupport {

struct TestDb {
  std::string dir;
  int port = 0;
  std::string socket;
  std::string ca_file;
  std::string database;
  std::string user;  // native password, all privileges
  std::string password;
  std::string nopw_user;  // empty password
  std::string old_user;   // pre-4.1 password method
  std::string old_password;
  std::string ed_user;  // IDENTIFIED VIA ed25519
  std::string ed_password;

  // "user:password@tcp(127.0.0.1:port)/database" followed by "?params" when given.
  std::string Dsn(const std::string& params = "") const;
  // Runs SQL as the administrator; returns the client's tab-separated output,
  // without column names. Fails the current test when the client fails.
  std::string Sql(const std::string& sql) const;
  // Stops the server keeping its data, and starts it again on the same port.
  void Down() const;
  void Up() const;
};

// The instance of this test run; fails the test (and returns an empty record)
// when the fixture did not start one.
const TestDb& GetTestDb();

}  // namespace testsupport
