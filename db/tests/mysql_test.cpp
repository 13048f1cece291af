// The client against the private MariaDB instance: logins, networks, TLS, session
// set-up, statements, strict mode, the packet limit, local files, the collation
// ids, and a server that restarts between calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collations.hpp"
#include "connection.hpp"
#include "connection_pool.hpp"
#include "db/database.hpp"
#include "execute_packet.hpp"
#include "log_capture.hpp"
#include "testsupport/process.hpp"
#include "testsupport/testdb.hpp"

namespace db {
namespace {

using testsupport::GetTestDb;

// Results of tdb.Sql end in a newline, which would spoil a value put back into a SET statement or
// compared as text. Trailing line breaks go; tabs and spaces stay, since tabs separate columns.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Global server variables that a test changes outlast the test object, so the tests save the old
// value, change it and put it back.
class MysqlTest : public ::testing::Test {
 protected:
  // Returns the error of the open unchecked, so that a test can expect a refusal. A string that
  // does not parse is recorded as a failure but does not stop the test.
  std::pair<std::unique_ptr<Connection>, Error> Connect(const std::string& dsn) {
    auto [settings, err] = ParseConnectionString(dsn);
    EXPECT_FALSE(err) << dsn << ": " << err.message();
    return Connection::Open(settings);
  }
  // For connections that should succeed. The check is non-fatal and the pointer may still be null,
  // so callers assert on it before they dereference it.
  std::unique_ptr<Connection> MustConnect(const std::string& dsn) {
    auto [conn, err] = Connect(dsn);
    EXPECT_FALSE(err) << dsn << ": " << err.message();
    // A structured binding names a part of the pair, not a local variable, so return would try to
    // copy the unique_ptr without the explicit move.
    return std::move(conn);
  }
  // Within the tests of this fixture the name hides the type db::Value, which is why argument
  // lists there spell out the namespace.
  std::string Value(Connection& conn, const std::string& query) {
    auto [value, err] = conn.QueryValue(query);
    EXPECT_FALSE(err) << query << ": " << err.message();
    return value;
  }
  std::string Tcp(const std::string& user, const std::string& password,
                  const std::string& params = "") {
    std::string dsn = user + (password.empty() ? "" : ":" + password) +
                      "@tcp(127.0.0.1:" + std::to_string(tdb.port) + ")/" + tdb.database;
    return params.empty() ? dsn : dsn + "?" + params;
  }

  const testsupport::TestDb& tdb = GetTestDb();
};

TEST_F(MysqlTest, Logins) {
  // The server refuses pre-4.1 password hashes unless told otherwise.
  const std::string secure_auth = Trim(tdb.Sql("SELECT @@GLOBAL.secure_auth"));
  // This must come before the logins below, because the server consults the variable while it
  // authenticates.
  tdb.Sql("SET GLOBAL secure_auth = 0");
  struct Case {
    std::string dsn;
    std::string error_prefix;  // empty: success
    std::string user;
  };
  // The old-password account appears three times: allowed by the client, refused by the client for
  // want of the parameter, and allowed but refused by the server for a wrong password. The message
  // prefix tells the last two apart.
  const std::vector<Case> cases = {
      {tdb.Dsn(), "", tdb.user},
      {Tcp(tdb.nopw_user, ""), "", tdb.nopw_user},
      {Tcp(tdb.old_user, tdb.old_password, "allowOldPasswords=1"), "", tdb.old_user},
      {Tcp(tdb.old_user, tdb.old_password),
       "this user requires old password authentication. If you still want to use it", ""},
      {Tcp(tdb.old_user, "wrong", "allowOldPasswords=1"), "Error 1045: Access denied", ""},
      {Tcp(tdb.user, "wrong"), "Error 1045: Access denied for user 'heatrec'@'127.0.0.1'", ""},
      {Tcp(tdb.nopw_user, "unexpected"), "Error 1045: Access denied", ""},
  };
  for (const Case& c : cases) {
    auto [conn, err] = Connect(c.dsn);
    if (c.error_prefix.empty()) {
      ASSERT_FALSE(err) << c.dsn << ": " << err.message();
      // CURRENT_USER() gives the account the server matched, with its host pattern, rather than
      // the address the client came from. That is why the expected host is % although the refusal
      // above names 127.0.0.1.
      EXPECT_EQ(Value(*conn, "SELECT CURRENT_USER()"), c.user + "@%");
    } else {
      EXPECT_EQ(err.message().substr(0, c.error_prefix.size()), c.error_prefix) << c.dsn;
    }
  }
  tdb.Sql("SET GLOBAL secure_auth = " + secure_auth);
}

TEST_F(MysqlTest, NetworksAndDatabaseSelection) {
  const std::string creds = tdb.user + ":" + tdb.password;
  auto unix_conn = MustConnect(creds + "@unix(" + tdb.socket + ")/" + tdb.database);
  ASSERT_TRUE(unix_conn);
  EXPECT_EQ(Value(*unix_conn, "SELECT DATABASE()"), tdb.database);

  // "localhost" may resolve to ::1 first, where nothing listens: the next address is tried.
  auto by_name =
      MustConnect(creds + "@tcp(localhost:" + std::to_string(tdb.port) + ")/" + tdb.database);
  ASSERT_TRUE(by_name);
  EXPECT_EQ(Value(*by_name, "SELECT 1"), "1");

  auto no_db = MustConnect(creds + "@tcp(127.0.0.1:" + std::to_string(tdb.port) + ")/");
  ASSERT_TRUE(no_db);
  // DATABASE() is NULL when none is selected, and QueryValue hands that back as an empty string.
  EXPECT_EQ(Value(*no_db, "SELECT DATABASE()"), "");
  EXPECT_EQ(no_db->Query("CREATE TABLE t (a INT)").second.message(),
            "Error 1046: No database selected");

  // An unknown database is refused during the login itself, so the error comes from the open and
  // not from a first statement.
  EXPECT_EQ(
      Connect(creds + "@tcp(127.0.0.1:" + std::to_string(tdb.port) + ")/nosuch").second.message(),
      "Error 1049: Unknown database 'nosuch'");
  EXPECT_EQ(Connect(creds + "@tcp(127.0.0.1:1)/x").second.message(),
            "dial tcp 127.0.0.1:1: connect: Connection refused");
}

class TlsTest : public MysqlTest {
 protected:
  // OpenSSL takes its default trusted roots from SSL_CERT_FILE, so pointing it at the test CA
  // makes the server's certificate verifiable.
  void SetUp() override {
    const char* old = std::getenv("SSL_CERT_FILE");
    // The value is copied before setenv runs, since the pointer from getenv may no longer hold the
    // old value afterwards.
    if (old) saved_ = old;
    // Kept apart from the text, so that a variable set to an empty string is restored as such and
    // an absent one is unset again.
    had_ = old != nullptr;
    setenv("SSL_CERT_FILE", tdb.ca_file.c_str(), 1);
  }
  // Runs after a failed assertion as well, and also undoes the /dev/null that the test sets
  // halfway through.
  void TearDown() override {
    if (had_) {
      setenv("SSL_CERT_FILE", saved_.c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(TlsTest, VerifiedAndUnverified) {
  const std::string cipher_query =
      "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
      "WHERE VARIABLE_NAME = 'SSL_CIPHER'";
  const std::string creds = tdb.user + ":" + tdb.password;
  const std::string port = std::to_string(tdb.port);
  // Both forms of the address are verified, the IP of the usual string and the name localhost, so
  // the certificate must be good for each. The others show that 1 means true and that skip-verify
  // ignores case.
  for (const std::string& dsn :
       {tdb.Dsn("tls=true"), creds + "@tcp(localhost:" + port + ")/" + tdb.database + "?tls=1",
        tdb.Dsn("tls=skip-verify"), tdb.Dsn("tls=SKIP-VERIFY")}) {
    auto conn = MustConnect(dsn);
    ASSERT_TRUE(conn) << dsn;
    EXPECT_NE(Value(*conn, cipher_query), "") << dsn;
    EXPECT_EQ(Value(*conn, "SELECT DATABASE()"), tdb.database);
  }
  // The counterpart to the loop: a session without TLS has an empty cipher, so the non-empty
  // values above do show encryption.
  auto plain = MustConnect(tdb.Dsn());
  EXPECT_EQ(Value(*plain, cipher_query), "");

  // A socket path gives no name to check the certificate against.
  EXPECT_EQ(
      Connect(creds + "@unix(" + tdb.socket + ")/" + tdb.database + "?tls=true").second.message(),
      "tls: no server name to verify the certificate against");
  auto unix_unverified =
      MustConnect(creds + "@unix(" + tdb.socket + ")/" + tdb.database + "?tls=skip-verify");
  ASSERT_TRUE(unix_unverified);
  EXPECT_NE(Value(*unix_unverified, cipher_query), "");

  // Without the test CA among the trusted roots the certificate is refused.
  setenv("SSL_CERT_FILE", "/dev/null", 1);
  auto [conn, err] = Connect(tdb.Dsn("tls=true"));
  // The prefix is 31 characters long. The reason after it is left out of the comparison and
  // printed on failure.
  EXPECT_EQ(err.message().substr(0, 31), "tls: certificate verify failed:") << err.message();
}

TEST_F(MysqlTest, SessionVariables) {
  // %27 is an encoded single quote: the value is used as an SQL expression in the session set-up,
  // so a string has to bring its own quotes.
  auto traditional = MustConnect(tdb.Dsn("sql_mode=%27TRADITIONAL%27"));
  ASSERT_TRUE(traditional);
  // The server expands TRADITIONAL into a list of modes, so the test searches for the name instead
  // of comparing the whole value.
  EXPECT_NE(Value(*traditional, "SELECT @@sql_mode").find("TRADITIONAL"), std::string::npos);

  struct Case {
    std::string params;
    std::string charset;  // expected @@character_set_client; empty: the error below
    std::string error;
  };
  // Character sets are tried in order until one is accepted: nosuch,latin1 ends as latin1, and
  // when all fail the error is that of the last, nosuch2. A wait_timeout of 0 is adjusted by the
  // server with a warning, which fails the connection under strict and passes without it.
  const std::vector<Case> cases = {
      {"charset=utf8mb4,utf8", "utf8mb4", ""},
      {"charset=nosuch,latin1", "latin1", ""},
      {"charset=nosuch1,nosuch2", "", "Error 1115: Unknown character set: 'nosuch2'"},
      {"no_such_variable=1", "", "Error 1193: Unknown system variable 'no_such_variable'"},
      {"wait_timeout=0&strict=true", "",
       "Warning 1292: Truncated incorrect wait_timeout value: '0'"},
      {"wait_timeout=0", "utf8mb3", ""},
      {"collation=latin1_swedish_ci", "latin1", ""},
  };
  for (const Case& c : cases) {
    auto [conn, err] = Connect(tdb.Dsn(c.params));
    if (c.charset.empty()) {
      EXPECT_EQ(err.message(), c.error) << c.params;
      // A refused connection leaves nothing to query, so the character set check below must be
      // skipped.
      continue;
    }
    ASSERT_FALSE(err) << c.params << ": " << err.message();
    EXPECT_EQ(Value(*conn, "SELECT @@character_set_client"), c.charset) << c.params;
  }
}

TEST_F(MysqlTest, PacketLimitAndLongData) {
  const std::string saved = Trim(tdb.Sql("SELECT @@GLOBAL.max_allowed_packet"));
  // A session takes its limit from the global value when it connects, so this has to precede the
  // connection under test.
  tdb.Sql("SET GLOBAL max_allowed_packet = 8192");
  {
    auto conn = MustConnect(tdb.Dsn());
    ASSERT_TRUE(conn);
    // The client keeps one byte below the server's value: 8192 - 1 = 8191.
    EXPECT_EQ(conn->packet_limit(), 8191u);
    // The command byte and the text make the payload.
    const std::string fits = "SELECT 1" + std::string(8190 - 8, ' ');
    // Exactly at the limit: 8 characters and 8182 spaces make 8190 bytes of text, and the command
    // byte brings the payload to 8191.
    EXPECT_FALSE(conn->Query(fits).second);
    // One more space makes 8192. The client refuses it before sending, so the connection stays in
    // step and the next query works.
    EXPECT_EQ(conn->Query(fits + " ").second.message(),
              "packet for query is too large. Try adjusting the 'max_allowed_packet' variable on "
              "the server");
    EXPECT_EQ(Value(*conn, "SELECT 2"), "2");

    // Texts that leave no room for the next argument go ahead of the execute as
    // long data, in one piece or two; the server limits their total size.
    tdb.Sql("DROP TABLE IF EXISTS long_data; CREATE TABLE long_data (n INT, v MEDIUMTEXT)");
    auto [stmt, perr] = conn->Prepare("INSERT INTO long_data VALUES (?, ?)");
    ASSERT_FALSE(perr) << perr.message();
    for (int size : {8000, 8150, 8191}) {
      std::vector<db::Value> args = {size, std::string(size, 'x')};
      EXPECT_FALSE(conn->Execute(stmt, args).second) << size;
    }
    // The pieces of a long argument each fit a packet, but their sum of 20000 exceeds the server's
    // 8192. The server reports that in its answer to the execute, and the connection remains
    // usable.
    std::vector<db::Value> too_long = {1, std::string(20000, 'x')};
    EXPECT_EQ(conn->Execute(stmt, too_long).second.message(),
              "Error 1105: Parameter of prepared statement which is set through "
              "mysql_send_long_data() is longer than 'max_allowed_packet' bytes");
    EXPECT_EQ(Value(*conn, "SELECT 3"), "3");
  }
  tdb.Sql("SET GLOBAL max_allowed_packet = " + saved);
  // Length and content are compared on the server, so the result stays three short lines. No row
  // with n = 1 appears, which shows that the refused execute stored nothing.
  EXPECT_EQ(tdb.Sql("SELECT n, LENGTH(v) = n, v = REPEAT('x', n) FROM long_data ORDER BY n"),
            "8000\t1\t1\n8150\t1\t1\n8191\t1\t1\n");
}

TEST_F(MysqlTest, LocalFiles) {
  tdb.Sql("DROP TABLE IF EXISTS local_rows; CREATE TABLE local_rows (v VARCHAR(20))");
  const std::string dir = testsupport::MakeTempDir("heatrec-local");
  const std::string path = dir + "/rows.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the load reads it.
  std::ofstream(path) << "a\nb\nc\n";
  const std::string load = "LOAD DATA LOCAL INFILE '" + path + "' INTO TABLE local_rows";

  auto allowed = MustConnect(tdb.Dsn("allowAllFiles=true"));
  ASSERT_TRUE(allowed);
  auto [result, err] = allowed->Query(load);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(result.affected_rows, 3u);
  // The server has already asked for the file when the open fails, so the client must still finish
  // that exchange. The count that follows would get a stale answer if it did not.
  EXPECT_EQ(allowed->Query("LOAD DATA LOCAL INFILE '/nonexistent/x' INTO TABLE local_rows")
                .second.message(),
            "open /nonexistent/x: No such file or directory");
  EXPECT_EQ(Value(*allowed, "SELECT COUNT(*) FROM local_rows"), "3");

  auto refused = MustConnect(tdb.Dsn());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Query(load).second.message(), "local file '" + path + "' is not registered");
  // A name starting with Reader:: is looked up among registered readers instead of files, and the
  // message gives just the part after the prefix.
  EXPECT_EQ(refused->Query("LOAD DATA LOCAL INFILE 'Reader::feed' INTO TABLE local_rows")
                .second.message(),
            "Reader 'feed' is not registered");
  EXPECT_EQ(Value(*refused, "SELECT COUNT(*) FROM local_rows"), "3");

  const std::string saved = Trim(tdb.Sql("SELECT @@GLOBAL.max_allowed_packet"));
  // The lowered limit has to cover the opening of the connection alone: the session keeps 1024
  // after the global value is restored.
  tdb.Sql("SET GLOBAL max_allowed_packet = 1024");
  std::ofstream(path) << std::string(2000, 'z');
  auto small = MustConnect(tdb.Dsn("allowAllFiles=1"));
  tdb.Sql("SET GLOBAL max_allowed_packet = " + saved);
  ASSERT_TRUE(small);
  // 2000 bytes exceed 1024 - 1 = 1023. The query on the same connection afterwards shows that the
  // refusal left the protocol in step.
  EXPECT_EQ(small->Query(load).second.message(),
            "local file '" + path + "' too large: size: 2000, max: 1023");
  EXPECT_EQ(Value(*small, "SELECT 1"), "1");
}

// ---- The access layer against the real server -------------------------------

class DatabaseTest : public MysqlTest {
 protected:
  // Recreates the table before each test, so row counts and full listings can be compared exactly.
  // DATETIME(6) keeps microseconds, without which the fractions of a second would be lost.
  void SetUp() override {
    tdb.Sql(
        "DROP TABLE IF EXISTS readings; CREATE TABLE readings (t1 DATETIME(6), t2 DATETIME(6), "
        "tag VARCHAR(300), temp DOUBLE)");
  }
  // Success says that the settings were accepted, not that a server answers: no connection is made
  // until a statement needs one.
  std::unique_ptr<Database> Open(const std::string& params = "") {
    auto [db, err] = Database::Open("mysql", tdb.Dsn(params));
    EXPECT_FALSE(err);
    return std::move(db);
  }
  static constexpr const char* kInsert = "INSERT INTO readings VALUES( ?, ?, ?, ? )";
};

TEST_F(DatabaseTest, StoresAReadingInTheZoneOfTheSettings) {
  using namespace std::chrono;
  // The instant is 12:00:00.120 UTC. Without loc it is written as 12:00, and with Europe/Berlin,
  // two hours ahead in July, as 14:00.
  const DateTime at = sys_days{year{2024} / 7 / 1} + hours{12} + milliseconds{120};
  for (const std::string params : {"", "loc=Europe%2FBerlin"}) {
    auto db = Open(params);
    auto [stmt, err] = db->Prepare(kInsert);
    ASSERT_FALSE(err) << err.message();
    // The tag carries the parameters, so ordering by tag puts the row of the default zone first.
    auto [result, xerr] = stmt->Exec({at, at, "sensor-" + params, 21.5});
    ASSERT_FALSE(xerr) << xerr.message();
    EXPECT_EQ(result.rows_affected, 1u);
  }
  EXPECT_EQ(tdb.Sql("SELECT t1, t2, tag, temp FROM readings ORDER BY tag"),
            "2024-07-01 12:00:00.120000\t2024-07-01 12:00:00.120000\tsensor-\t21.5\n"
            "2024-07-01 14:00:00.120000\t2024-07-01 14:00:00.120000\t"
            "sensor-loc=Europe%2FBerlin\t21.5\n");
}

TEST_F(DatabaseTest, ArgumentKindsReachTheServer) {
  tdb.Sql(
      "DROP TABLE IF EXISTS kinds; CREATE TABLE kinds (i BIGINT, u DECIMAL(20), b TINYINT, "
      "x VARBINARY(10), n INT, s VARCHAR(10), d DOUBLE, z DATETIME)");
  auto db = Open("sql_mode=%27%27");
  auto [stmt, err] = db->Prepare("INSERT INTO kinds VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  ASSERT_FALSE(err) << err.message();
  // The unsigned value is 2^64 - 1, which would turn negative if sent as signed. The byte string
  // is given its length of 2, because its leading zero byte would otherwise end it at once.
  auto [r, xerr] =
      stmt->Exec({int64_t{-42}, 18446744073709551615ULL, true,
                  Value::Bytes(std::string("\x00\xFF", 2)), nullptr, "", -0.25, kZeroTime});
  ASSERT_FALSE(xerr) << xerr.message();
  // HEX makes the bytes printable, and the brackets tell an empty string from NULL.
  EXPECT_EQ(tdb.Sql("SELECT i, u, b, HEX(x), n, CONCAT('[', s, ']'), d, z FROM kinds"),
            "-42\t18446744073709551615\t1\t00FF\tNULL\t[]\t-0.25\t0000-00-00 00:00:00\n");
}

TEST_F(DatabaseTest, FailuresOfPrepareAndExecute) {
  auto db = Open();
  EXPECT_EQ(db->Prepare("INSERT INTO nosuch VALUES(?)").second.message(),
            "Error 1146: Table 'heatrec_test.nosuch' doesn't exist");
  auto [stmt, err] = db->Prepare(kInsert);
  ASSERT_FALSE(err);
  // The argument count is checked in the client, hence the sql: prefix and no server error number.
  EXPECT_EQ(stmt->Exec({1, 2, 3}).second.message(), "sql: expected 4 arguments, got 3");
  // A rejected insert leaves the statement usable.
  EXPECT_EQ(stmt->Exec({"not a date", "x", "tag", 1.0}).second.message().substr(0, 10),
            "Error 1292");
  EXPECT_FALSE(stmt->Exec({kZeroTime, kZeroTime, "tag", 1.0}).second);

  // Opening works with nothing listening there. The dial, and so its error, comes with Prepare.
  auto [down, derr] = Database::Open("mysql", tdb.user + "@tcp(127.0.0.1:1)/x");
  EXPECT_EQ(down->Prepare(kInsert).second.message(),
            "dial tcp 127.0.0.1:1: connect: Connection refused");
}

TEST_F(DatabaseTest, StrictModeReportsWarningsAndKeepsTheRow) {
  tdb.Sql("DROP TABLE IF EXISTS strict_rows; CREATE TABLE strict_rows (v VARCHAR(3))");
  auto db = Open("strict=true&sql_mode=%27%27");
  auto [stmt, err] = db->Prepare("INSERT INTO strict_rows VALUES (?), (?)");
  ASSERT_FALSE(err) << err.message();
  // With an empty sql_mode the server shortens abcdef to abc, stores both rows and answers with a
  // warning, which strict turns into an error. The error therefore does not mean that nothing was
  // stored, and repeating the call would add the rows again.
  EXPECT_EQ(stmt->Exec({"abcdef", "ok"}).second.message(),
            "Warning 1265: Data truncated for column 'v' at row 1");
  // Several warnings are joined into one message with a carriage return and line feed between
  // them.
  EXPECT_EQ(stmt->Exec({"abcd", "wxyz"}).second.message(),
            "Warning 1265: Data truncated for column 'v' at row 1\r\n"
            "Warning 1265: Data truncated for column 'v' at row 2");
  EXPECT_FALSE(stmt->Exec({"a", "b"}).second);
  // Two rows from each of the three executes, including the two that returned errors.
  EXPECT_EQ(tdb.Sql("SELECT v FROM strict_rows"), "abc\nok\nabc\nwxy\na\nb\n");

  // Without strict mode the same insert succeeds quietly; with TRADITIONAL it is refused.
  auto lax = Open("sql_mode=%27%27");
  EXPECT_FALSE(
      lax->Prepare("INSERT INTO strict_rows VALUES (?), (?)").first->Exec({"abcdef", "x"}).second);
  // Here the server itself rejects the statement with an error, whereas strict in the client
  // reports after the fact.
  auto traditional = Open("sql_mode=%27TRADITIONAL%27");
  EXPECT_EQ(traditional->Prepare("INSERT INTO strict_rows VALUES (?), (?)")
                .first->Exec({"abcdef", "x"})
                .second.message(),
            "Error 1406: Data too long for column 'v' at row 1");
}

TEST_F(DatabaseTest, ClosingReleasesTheServerStatement) {
  // The count covers the whole server, so the tests compare it with an earlier reading rather than
  // with a fixed number. The text compared is the full status row, name and value.
  auto count = [&] { return Trim(tdb.Sql("SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'")); };
  const std::string before = count();
  auto db = Open();
  auto [stmt, err] = db->Prepare(kInsert);
  ASSERT_FALSE(err);
  EXPECT_NE(count(), before);
  stmt->Close();
  EXPECT_EQ(count(), before);
  EXPECT_FALSE(db->Close());
}

TEST_F(DatabaseTest, ClosedStatementsAreForgotten) {
  auto count = [&] { return Trim(tdb.Sql("SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'")); };
  const std::string before = count();
  auto db = Open();
  Pool& pool = PoolOf(*db);
  auto [kept, err] = db->Prepare(kInsert);
  ASSERT_FALSE(err) << err.message();
  const std::string with_one = count();
  // Preparing and closing many statements must not leave a record behind for each; otherwise a
  // long-lived pool would grow with use.
  for (int i = 0; i < 1000; ++i) {
    auto [stmt, perr] = db->Prepare("SELECT ?");
    ASSERT_FALSE(perr) << perr.message();
    stmt->Close();
  }
  EXPECT_EQ(pool.statement_records(), 1u);
  EXPECT_EQ(count(), with_one);

  // A statement closed while its connection is busy is closed when it comes back.
  auto [busy, aerr] = pool.Acquire(false);
  ASSERT_FALSE(aerr) << aerr.message();
  // The statement lives on the connection held by busy, so closing it now can only be noted. The
  // server's count stays the same until Release gets the connection back and carries out the
  // close.
  kept->Close();
  EXPECT_EQ(count(), with_one);
  pool.Release(std::move(busy));
  EXPECT_EQ(count(), before);
  EXPECT_EQ(pool.statement_records(), 0u);
}

TEST_F(DatabaseTest, ConcurrentCallersShareThePool) {
  auto db = Open();
  auto [stmt, err] = db->Prepare(kInsert);
  ASSERT_FALSE(err);
  db::Stmt* shared = stmt.get();  // structured bindings cannot be captured by every compiler
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference, which holds because the threads are joined before those objects go
    // away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // One reading of the clock serves both columns, so t1 = t2 holds in each row unless
        // arguments of different threads get mixed.
        const auto now = std::chrono::system_clock::now();
        if (shared->Exec({now, now, "thread-" + std::to_string(t), 1.0 * i}).second) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // 4 threads with 25 inserts each make 100 rows, 4 tags and 100 matching pairs of times.
  EXPECT_EQ(tdb.Sql("SELECT COUNT(*), COUNT(DISTINCT tag), SUM(t1 = t2) FROM readings"),
            "100\t4\t100\n");
}

TEST_F(DatabaseTest, SurvivesARestartBetweenCalls) {
  auto db = Open();
  auto [stmt, err] = db->Prepare(kInsert);
  ASSERT_FALSE(err);
  const auto now = std::chrono::system_clock::now();
  // Leaves an idle connection in the pool with the statement prepared on it; the restart then
  // breaks both.
  ASSERT_FALSE(stmt->Exec({now, now, "before", 1.0}).second);

  tdb.Down();
  tdb.Up();
  testing::LogCapture capture;
  // To succeed, the call has to notice the dead connection, dial anew and prepare the statement
  // again on the new session.
  auto [result, xerr] = stmt->Exec({now, now, "after restart", 2.0});
  // Copied here, before the second outage adds lines of its own, so the check at the end concerns
  // the first restart alone.
  const std::string log = capture.text();
  EXPECT_FALSE(xerr) << xerr.message();

  // While the server is down the call fails with the dial error; afterwards it works again.
  tdb.Down();
  EXPECT_EQ(stmt->Exec({now, now, "down", 3.0}).second.message(),
            "dial tcp 127.0.0.1:" + std::to_string(tdb.port) + ": connect: Connection refused");
  tdb.Up();
  EXPECT_FALSE(stmt->Exec({now, now, "up again", 4.0}).second);
  // The temperatures 1, 2 and 4 give the order. The row tagged down is absent, so the failed call
  // was not stored later.
  EXPECT_EQ(tdb.Sql("SELECT tag FROM readings ORDER BY temp"), "before\nafter restart\nup again\n");
  EXPECT_NE(log.find("[mysql] "), std::string::npos) << "the broken idle connection is logged";
}

TEST_F(MysqlTest, CollationIdsAreTheServers) {
  // Rows of name, character set, id, ...
  std::istringstream rows(tdb.Sql("SHOW COLLATION"));
  // Table names already matched. It catches two server rows that become the same name after the
  // rewriting below, and at the end shows which table entries the server did not list.
  std::set<std::string> compared;
  for (std::string line; std::getline(rows, line);) {
    std::vector<std::string> fields;
    // Splits at tabs. For the last field tab is npos, and substr cuts the oversized length down to
    // what remains of the line.
    for (size_t start = 0;;) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    ASSERT_GE(fields.size(), 3u) << line;
    std::string name = fields[0];
    // Ids above 255 are the server's own collations, which the handshake's one
    // byte cannot carry; the server gives some of them a name that it keeps for
    // the collation of a table id under "_mysql561" (S_croatian_ci, for one).
    if (fields[2].size() > 3 || std::stoi(fields[2]) > 255) continue;
    if (const size_t at = name.find("_mysql561_"); at != std::string::npos) {
      // Nine characters are removed, the length of _mysql561, so the underscore after it stays:
      // S_mysql561_croatian_ci becomes S_croatian_ci.
      name.erase(at, 9);
    }
    // The server calls the three-byte utf8 "utf8mb3" and still takes the older
    // name, which is the table's.
    if (name.rfind("utf8mb3_", 0) == 0) name = "utf8_" + name.substr(8);
    const std::optional<uint8_t> id = CollationId(name);
    // The server knows more collations than the table holds; those without an entry are skipped.
    // The reverse, an entry unknown to the server, is caught after the loop.
    if (!id) continue;
    EXPECT_TRUE(compared.insert(name).second) << name << " twice";
    EXPECT_EQ(std::to_string(*id), fields[2]) << name;
  }
  // The server knows every collation of the table.
  for (const Collation& c : Collations()) EXPECT_EQ(compared.count(c.name), 1u) << c.name;
}

TEST_F(DatabaseTest, RefusalsCarryTheServersNumberAndAServerOfItsOwnTakesWork) {
  auto db = Open();
  auto [stmt, err] = db->Prepare("INSERT INTO no_such_table VALUES( ? )");
  EXPECT_EQ(err.server_errno(), 1146) << err.message();
  EXPECT_EQ(err.sql_state(), "42S02");
  auto [node, node_err] = db->Node(std::chrono::seconds(5));
  EXPECT_FALSE(node_err) << node_err.message();
  EXPECT_FALSE(node.cluster);
  EXPECT_TRUE(node.TakesWork());
}

// ---- Settling an execute whose answer was lost -------------------------------

class SettleTest : public DatabaseTest {
 protected:
  // Sessions running a statement that starts with `start`.
  std::string Running(const std::string& start) {
    // The text goes into a quoted LIKE pattern unescaped, so it must contain no single quote, and
    // an underscore in it matches any one character. This query starts with SELECT COUNT and does
    // not count itself for the statements used here.
    return Trim(tdb.Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '" +
                        start + "%'"));
  }
  // Gives 1 while the server still has the session and 0 once it is gone.
  std::string Listed(uint32_t session) {
    return Trim(tdb.Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                        std::to_string(session)));
  }
  // Takes the same four arguments in the same order as the insert, so the arguments of the lost
  // call can be passed on unchanged.
  static constexpr const char* kProbe =
      "SELECT 1 FROM readings WHERE t1 = ? AND t2 = ? AND tag = ? AND temp = ?";
};

TEST_F(SettleTest, TheSessionStillRunningIsEndedBeforeItsWorkIsLookedFor) {
  auto admin = MustConnect(tdb.Dsn());
  ASSERT_FALSE(admin->Query("DROP PROCEDURE IF EXISTS store_then_wait").second);
  ASSERT_FALSE(admin
                   ->Query("CREATE PROCEDURE store_then_wait(a DATETIME(6), b DATETIME(6), "
                           "t VARCHAR(300), v DOUBLE) BEGIN INSERT INTO readings VALUES "
                           "(a, b, t, v); DO SLEEP(60); END")
                   .second);
  struct Case {
    const char* name;
    const char* statement;
    // Another session's transaction holds the place where the row would go, so the
    // statement waits before storing. A row lock, unlike a table lock, is waited for
    // whether or not the client is still there: the server ends a wait for a table
    // lock soon after its client hangs up, which would end the statement before the
    // settling could.
    bool locked;
    // Rows the probe should find once the session has ended. The insert made by the procedure is
    // committed before its sleep starts, so ending the session does not take it back.
    uint64_t stored;
  } cases[] = {
      {"waits before storing", kInsert, true, 0},
      {"stores, then waits", "CALL store_then_wait(?, ?, ?, ?)", false, 1},
  };
  // Other nodes listed change nothing on a server that is no cluster node.
  for (const Case& c : cases) {
    for (const std::string listed : {"", "&clusterNodes=127.0.0.1:1"}) {
      SCOPED_TRACE(c.name + listed);
      // The short read timeout makes the client give up while the statement is still at work. The
      // settling bound of 20 s is below the procedure's 60 s sleep, so waiting for the sleep to
      // finish would not be enough.
      auto db = Open("readTimeout=500ms&settleTimeout=20s" + listed);
      auto [stmt, err] = db->Prepare(c.statement);
      ASSERT_FALSE(err) << err.message();
      if (c.locked) {
        ASSERT_FALSE(admin->Query("BEGIN").second);
        // Without an index the locking read covers the whole table, including the gap where new
        // rows go, so the insert waits even though the table is empty.
        ASSERT_FALSE(admin->Query("SELECT * FROM readings FOR UPDATE").second);
      }

      const auto now = std::chrono::system_clock::now();
      const db::Value args[] = {now, now, std::string(c.name), 21.5};
      // Collects the log lines that the expected timeout may cause, keeping them out of the test
      // output.
      testing::LogCapture quiet;
      Error lost = stmt->Exec(args).second;
      ASSERT_TRUE(lost.is_answer_lost()) << lost.message();
      EXPECT_EQ(lost.message(), "read tcp 127.0.0.1:" + std::to_string(tdb.port) + ": i/o timeout");
      // Giving up in the client does not stop the server, which is what makes the outcome open at
      // this point.
      EXPECT_EQ(Listed(lost.session_id()), "1") << "the statement is still running";

      // The order inside matters: a probe made before the session ends could find 0 rows, and the
      // waiting insert could still store one afterwards.
      auto [rows, serr] = db->Settle(lost, kProbe, args);
      EXPECT_FALSE(serr) << serr.message();
      EXPECT_EQ(rows, c.stored);
      EXPECT_EQ(Listed(lost.session_id()), "0") << "the session was ended first";
      EXPECT_EQ(Running(c.statement), "0");

      // Nothing can change the outcome any more.
      if (c.locked) {
        // Gives up the locks. An insert that had survived the settling would go through now and
        // show in the count below.
        ASSERT_FALSE(admin->Query("ROLLBACK").second);
      }
      EXPECT_EQ(
          Trim(tdb.Sql("SELECT COUNT(*) FROM readings WHERE tag = '" + std::string(c.name) + "'")),
          std::to_string(c.stored));
      // The second pass of the inner loop uses the same tag, so a row left over would be counted
      // again.
      tdb.Sql("DELETE FROM readings");
    }
  }
}

TEST_F(SettleTest, ADatabaseDownPastTheBoundLeavesTheOutcomeUnknown) {
  auto locker = MustConnect(tdb.Dsn());
  auto db = Open("readTimeout=300ms&settleTimeout=1s");
  auto [stmt, err] = db->Prepare(kInsert);
  ASSERT_FALSE(err) << err.message();
  // The insert of the other session cannot proceed under a read lock, so it runs into the 300 ms
  // read timeout.
  ASSERT_FALSE(locker->Query("LOCK TABLES readings READ").second);
  const auto now = std::chrono::system_clock::now();
  const db::Value args[] = {now, now, "held", 1.0};
  testing::LogCapture quiet;
  Error lost = stmt->Exec(args).second;
  ASSERT_TRUE(lost.is_answer_lost()) << lost.message();

  tdb.Down();
  // With the server down neither the session nor the row can be looked up. Settle dials until its
  // bound of 1 s has passed, then returns an error instead of a count that might be wrong.
  auto [rows, serr] = db->Settle(lost, kProbe, args);
  // The last dial may be cut by the bound itself rather than refused.
  const std::string dial =
      "no answer within settleTimeout (1000 ms): dial tcp 127.0.0.1:" + std::to_string(tdb.port) +
      ": connect: ";
  EXPECT_TRUE(serr.message() == dial + "Connection refused" ||
              serr.message() == dial + "i/o timeout")
      << serr.message();
  tdb.Up();

  // Once the database is back the same loss settles: the restart ended the
  // session before it could store anything.
  auto later = Open("settleTimeout=20s");
  // A different handle settles the loss: what is needed travels in the error and the arguments,
  // not in the handle that made the call.
  auto [found, lerr] = later->Settle(lost, kProbe, args);
  EXPECT_FALSE(lerr) << lerr.message();
  EXPECT_EQ(found, 0u);
}

}  // namespace
}  // namespace db
