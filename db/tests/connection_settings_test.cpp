/*
 * Exercises the text form of the connection settings through tables of inputs and exact results.
 * Parsing cases start from default settings, apply a small edit to get the expected value, and
 * compare field by field; failing texts must give the exact message and hand back untouched
 * defaults. Further tables cover the duration syntax used by the timeouts and the masking of
 * passwords, both in error messages and in a displayed text. The local zone cases change the
 * process-wide TZ variable, so a scoped object restores it after each one and the parse has to run
 * while that object lives.
 */
#include "db/connection_settings.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "duration.hpp"
#include "execute_packet.hpp"

namespace db {
namespace {

using namespace std::chrono;

// Compares field by field without stopping, so one run reports all differing fields of a case.
// Accepted and refused texts both go through here: a setting added to ConnectionSettings goes
// unchecked in both until it has a line of its own.
void ExpectSameSettings(const ConnectionSettings& want, const ConnectionSettings& got) {
  EXPECT_EQ(want.user, got.user);
  EXPECT_EQ(want.password, got.password);
  EXPECT_EQ(want.network, got.network);
  EXPECT_EQ(want.address, got.address);
  EXPECT_EQ(want.database, got.database);
  EXPECT_EQ(want.session_variables, got.session_variables);
  EXPECT_EQ(want.collation, got.collation);
  // An empty loc and loc=UTC must both compare equal to the default location, because their cases
  // expect unchanged settings.
  EXPECT_EQ(want.location, got.location);
  EXPECT_EQ(want.tls, got.tls);
  EXPECT_EQ(want.dial_timeout, got.dial_timeout);
  EXPECT_EQ(want.read_timeout, got.read_timeout);
  EXPECT_EQ(want.write_timeout, got.write_timeout);
  EXPECT_EQ(want.settle_timeout, got.settle_timeout);
  EXPECT_EQ(want.cluster_nodes, got.cluster_nodes);
  EXPECT_EQ(want.allow_all_files, got.allow_all_files);
  EXPECT_EQ(want.allow_cleartext_passwords, got.allow_cleartext_passwords);
  EXPECT_EQ(want.allow_old_passwords, got.allow_old_passwords);
  EXPECT_EQ(want.client_found_rows, got.client_found_rows);
  EXPECT_EQ(want.columns_with_alias, got.columns_with_alias);
  EXPECT_EQ(want.interpolate_params, got.interpolate_params);
  EXPECT_EQ(want.multi_statements, got.multi_statements);
  EXPECT_EQ(want.parse_time, got.parse_time);
  EXPECT_EQ(want.strict, got.strict);
  EXPECT_EQ(want.server_pub_key, got.server_pub_key);
  EXPECT_EQ(want.allow_public_key_retrieval, got.allow_public_key_retrieval);
}

// locate_zone throws when the time zone database lacks the name, so a host without these zones
// fails with an exception, not a mismatch. The pointer belongs to the library's database and must
// not be deleted.
const date::time_zone* Zone(const char* name) { return date::locate_zone(name); }

// Each case names only what differs from the defaults.
struct ParseCase {
  std::string dsn;
  // Receives freshly defaulted settings and turns them into the expected ones. An empty body
  // therefore claims that the text changes nothing.
  std::function<void(ConnectionSettings&)> expect;
};

TEST(ParseConnectionString, ValidTexts) {
  // The empty text is accepted although it has no slash, whereas "heat", which has none either, is
  // refused in the failures below.
  const std::vector<ParseCase> cases = {
      {"", [](ConnectionSettings&) {}},
      {"/", [](ConnectionSettings&) {}},
      {"/db?", [](ConnectionSettings& s) { s.database = "db"; }},
      {"user:secret@/heat",
       [](ConnectionSettings& s) {
         // Nothing stands between "@" and "/", so network and address keep their defaults; setting
         // them here would only repeat those.
         s.user = "user";
         s.password = "secret";
         s.database = "heat";
       }},
      // The user ends at the first ":", the password at the last "@" before the last "/".
      {"us:p:w@x/y(z)@tcp(db.example:3307)/heat",
       [](ConnectionSettings& s) {
         // The last "/" is the one before heat, and the last "@" ahead of it is the one before
         // tcp. The earlier "@", "/" and parentheses are thus left inside the password.
         s.user = "us";
         s.password = "p:w@x/y(z)";
         // The network is not set here because tcp is already the default, which the comparison
         // confirms.
         s.address = "db.example:3307";
         s.database = "heat";
       }},
      {"user@unix/heat",
       [](ConnectionSettings& s) {
         s.user = "user";
         s.network = "unix";
         // A network without parentheses gets its own default address. That exists for unix but
         // not for udp, which fails below with and without empty parentheses.
         s.address = "/tmp/mysql.sock";
         s.database = "heat";
       }},
      {"u:@/", [](ConnectionSettings& s) { s.user = "u"; }},
      {":pw@/", [](ConnectionSettings& s) { s.password = "pw"; }},
      {"unix(/run/mysqld/mysqld.sock)/",
       [](ConnectionSettings& s) {
         // The slashes of the socket path do no harm since the separator is the last slash of the
         // text, after the closing parenthesis.
         s.network = "unix";
         s.address = "/run/mysqld/mysqld.sock";
       }},
      {"tcp([::1]:3307)/", [](ConnectionSettings& s) { s.address = "[::1]:3307"; }},
      {"tcp()/", [](ConnectionSettings&) {}},
      {"(10.0.0.1:3306)/", [](ConnectionSettings& s) { s.address = "10.0.0.1:3306"; }},
      {"tcp6([::1]:3306)/",
       [](ConnectionSettings& s) {
         // The network name is kept as written and not folded into tcp, so the dialler can still
         // tell the two apart.
         s.network = "tcp6";
         s.address = "[::1]:3306";
       }},
      // User, password, address and database are taken as written.
      {"a%20b:c+d@tcp(h%3A1)/d%41b?",
       [](ConnectionSettings& s) {
         s.user = "a%20b";
         s.password = "c+d";
         s.address = "h%3A1";
         s.database = "d%41b";
       }},
      // Pieces without "=" are ignored; a value keeps further "="; later pieces win.
      {"/?flag&&a=b=c&a=x&b=b=c",
       [](ConnectionSettings& s) {
         // "flag" and the empty piece between the two "&" are dropped. "a=b=c" splits at its first
         // "=" and gives "b=c", which "a=x" then replaces; b keeps "b=c".
         s.session_variables = {{"a", "x"}, {"b", "b=c"}};
       }},
      {"/?=v",
       [](ConnectionSettings& s) {
         // An empty name is no error: it is stored like another session variable.
         s.session_variables = {{"", "v"}};
       }},
      // Names match exactly and are kept as written; values are percent-decoded.
      {"/?Loc=UTC&charset=utf8mb4,utf8&n%41me=a+b%2B%27%26%25%2f",
       [](ConnectionSettings& s) {
         // "Loc" differs from the setting loc in case, so it becomes a session variable. "n%41me"
         // does not turn into "nAme", while in the value "+" becomes a blank and "%2f" works with
         // a lower-case digit.
         s.session_variables = {
             {"Loc", "UTC"}, {"charset", "utf8mb4,utf8"}, {"n%41me", "a b+'&%/"}};
       }},
      {"/?sql_mode=%27ANSI_QUOTES%27&x=%e2%82%AC",
       [](ConnectionSettings& s) {
         // Escapes are decoded byte by byte with hex digits in either case, so three of them form
         // one UTF-8 character. The single quotes remain part of the value.
         s.session_variables = {{"sql_mode", "'ANSI_QUOTES'"}, {"x", "\xe2\x82\xac"}};
       }},
      {"/?allowAllFiles=1&allowCleartextPasswords=true&allowOldPasswords=TRUE"
       "&clientFoundRows=True&columnsWithAlias=1&interpolateParams=true"
       "&multiStatements=1&parseTime=true&strict=1",
       [](ConnectionSettings& s) {
         // The spellings 1, true, TRUE and True count as true. The failures refuse tRUE and %31,
         // so the match neither ignores case in general nor decodes the value first.
         s.allow_all_files = s.allow_cleartext_passwords = s.allow_old_passwords = true;
         s.client_found_rows = s.columns_with_alias = s.interpolate_params = true;
         s.multi_statements = s.parse_time = s.strict = true;
       }},
      {"/?strict=1&strict=0&parseTime=false&multiStatements=FALSE&clientFoundRows=False",
       [](ConnectionSettings&) {}},
      {"/?collation=latin1_swedish_ci",
       [](ConnectionSettings& s) { s.collation = "latin1_swedish_ci"; }},
      // The key file's path is decoded as loc is; relative paths stay relative.
      {"/?serverPubKey=%2Fetc%2Fmysql%2Fkey+1.pem&allowPublicKeyRetrieval=true",
       [](ConnectionSettings& s) {
         // "%2F" keeps the slashes of the path from being taken for the separator, and "+" becomes
         // a blank, so a file name with a real plus sign needs "%2B".
         s.server_pub_key = "/etc/mysql/key 1.pem";
         s.allow_public_key_retrieval = true;
       }},
      {"/?serverPubKey=keys%2Fserver.pem&allowPublicKeyRetrieval=0",
       [](ConnectionSettings& s) { s.server_pub_key = "keys/server.pem"; }},
      // Unknown collations fail only when connecting.
      {"/?collation=no_such_ci", [](ConnectionSettings& s) { s.collation = "no_such_ci"; }},
      // The unsafe check compares the name as written.
      {"/?interpolateParams=1&collation=SJIS_JAPANESE_CI",
       [](ConnectionSettings& s) {
         s.interpolate_params = true;
         s.collation = "SJIS_JAPANESE_CI";
       }},
      {"/?interpolateParams=true", [](ConnectionSettings& s) { s.interpolate_params = true; }},
      {"/?timeout=30s&readTimeout=1m30s&writeTimeout=-1.5s",
       [](ConnectionSettings& s) {
         // Compound, fractional and negative durations pass through unchanged: 1m30s is 90 seconds
         // and -1.5s is -1500 milliseconds. The parser sets no lower bound on a timeout.
         s.dial_timeout = std::chrono::seconds(30);
         s.read_timeout = std::chrono::seconds(90);
         s.write_timeout = std::chrono::milliseconds(-1500);
       }},
      {"/?timeout=0&readTimeout=500ms",
       [](ConnectionSettings& s) { s.read_timeout = std::chrono::milliseconds(500); }},
      // A setting of the client: no session variable of that name.
      {"/?settleTimeout=1m",
       [](ConnectionSettings& s) { s.settle_timeout = std::chrono::minutes(1); }},
      {"/?settleTimeout=0", [](ConnectionSettings& s) { s.settle_timeout = nanoseconds(0); }},
      {"/?clusterNodes=db2:3306,10.0.0.3:3307",
       [](ConnectionSettings& s) {
         // The value is split at commas and every entry needs host:port. A trailing comma leaves
         // an empty entry, which the failures below reject.
         s.cluster_nodes = {"db2:3306", "10.0.0.3:3307"};
       }},
      {"/?clusterNodes=%5B::1%5D:3306",
       [](ConnectionSettings& s) { s.cluster_nodes = {"[::1]:3306"}; }},
      {"/?tls=true", [](ConnectionSettings& s) { s.tls = TlsMode::kVerified; }},
      {"/?tls=1&tls=false", [](ConnectionSettings&) {}},
      {"/?tls=skip-verify", [](ConnectionSettings& s) { s.tls = TlsMode::kUnverified; }},
      {"/?tls=SKIP-VERIFY", [](ConnectionSettings& s) { s.tls = TlsMode::kUnverified; }},
      {"/?tls=Skip-Verify", [](ConnectionSettings& s) { s.tls = TlsMode::kUnverified; }},
      {"/?loc=", [](ConnectionSettings&) {}},
      {"/?loc=Europe%2FBerlin&loc=UTC", [](ConnectionSettings&) {}},
      {"/?loc=Europe%2FBerlin", [](ConnectionSettings& s) { s.location = Zone("Europe/Berlin"); }},
      {"/?loc=Etc%2FGMT%2B5", [](ConnectionSettings& s) { s.location = Zone("Etc/GMT+5"); }},
      // A parameter list after a parenthesised address and before more parameters.
      {"u:p@tcp(h:1)/db?loc=America%2FNew_York&readTimeout=2s&charset=utf8",
       [](ConnectionSettings& s) {
         s.user = "u";
         s.password = "p";
         s.address = "h:1";
         s.database = "db";
         // The zone's slash is written "%2F" because a bare one would become the last slash of the
         // text and move the start of the database name. The failures hold the unescaped form and
         // its hint.
         s.location = Zone("America/New_York");
         s.read_timeout = std::chrono::seconds(2);
         // loc and readTimeout are consumed as client settings; charset is not one of them and so
         // stays a session variable.
         s.session_variables = {{"charset", "utf8"}};
       }},
      // An "@" after the last slash that no network follows is the parameter's.
      {"u:p@tcp(h:1)/db?x=a@b",
       [](ConnectionSettings& s) {
         s.user = "u";
         s.password = "p";
         s.address = "h:1";
         s.database = "db";
         s.session_variables = {{"x", "a@b"}};
       }},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.dsn);
    // Built anew for every case, so an edit made by one cannot leak into the next.
    ConnectionSettings want;
    c.expect(want);
    auto [got, err] = ParseConnectionString(c.dsn);
    // A true error means failure. EXPECT rather than ASSERT lets the settings be compared as well,
    // and the later cases still run.
    EXPECT_FALSE(err) << err.message();
    ExpectSameSettings(want, got);
  }
}

// The check of interpolateParams against the collation waits until the pieces are read: both
// orders of the two give the same message, and a later compress is reported first. compress is
// refused whatever its value, even false or empty.
TEST(ParseConnectionString, Failures) {
  // Messages quote the decoded value where decoding has happened: "Etc%2FGMT+5" is reported as
  // "Etc/GMT 5", with the plus turned into a blank. Bad escapes are quoted as at most three bytes
  // from the "%", with unprintable bytes, quotes and backslashes escaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"heat", "invalid DSN: missing the slash separating the database name"},
      {"user:pass@tcp(localhost:3306)",
       "invalid DSN: missing the slash separating the database name"},
      {"tcp(127.0.0.1:3306/heat",
       "invalid DSN: network address not terminated (missing closing brace)"},
      {"tcp(/heat", "invalid DSN: network address not terminated (missing closing brace)"},
      {"u:p@tcp(h:1)/heat?loc=Europe/Berlin",
       "invalid DSN: did you forget to escape a param value?"},
      // Nothing that can be dialled follows the "@", so it may be inside the
      // password: what follows is not quoted.
      {"u:p@/heat/x", "default addr for network '***' unknown"},
      {"/?interpolateParams=true&collation=sjis_japanese_ci",
       "invalid DSN: interpolateParams can not be used with unsafe collations"},
      {"/?collation=cp932_bin&interpolateParams=1",
       "invalid DSN: interpolateParams can not be used with unsafe collations"},
      {"udp/", "default addr for network 'udp' unknown"},
      {"udp()/", "default addr for network 'udp' unknown"},
      {"/?strict=yes", "invalid bool value: yes"},
      {"/?parseTime=on", "invalid bool value: on"},
      {"/?allowAllFiles=", "invalid bool value: "},
      {"/?multiStatements=tRUE", "invalid bool value: tRUE"},
      {"/?interpolateParams=%31", "invalid bool value: %31"},
      {"/?compress=false", "compression not implemented yet"},
      {"/?allowPublicKeyRetrieval=yes", "invalid bool value: yes"},
      {"/?serverPubKey=a%2", "invalid URL escape \"%2\""},
      {"/?compress=", "compression not implemented yet"},
      {"/?tls=custom", "invalid value / unknown config name: custom"},
      {"/?tls=my+cfg%21", "invalid value / unknown config name: my cfg!"},
      {"/?tls=yes", "invalid value / unknown config name: yes"},
      {"/?tls=%zz", "invalid value for TLS config name: invalid URL escape \"%zz\""},
      {"/?loc=Mars%2FOlympus", "unknown time zone Mars/Olympus"},
      {"/?loc=Etc%2FGMT+5", "unknown time zone Etc/GMT 5"},
      {"/?loc=local", "unknown time zone local"},
      {"/?loc=..%2F..%2Fetc%2Fpasswd", "unknown time zone ../../etc/passwd"},
      {"/?loc=%2", "invalid URL escape \"%2\""},
      {"/?x=%", "invalid URL escape \"%\""},
      {"/?x=ab%4g00", "invalid URL escape \"%4g\""},
      {"/?x=%%41", "invalid URL escape \"%%4\""},
      {std::string("/?x=%\x01\xff", 7), "invalid URL escape \"%\\x01\\xff\""},
      {"/?x=%\"\\", "invalid URL escape \"%\\\"\\\\\""},
      {"/?x=%\n", "invalid URL escape \"%\\n\""},
      {"/?timeout=5", "time: missing unit in duration 5"},
      {"/?readTimeout=fast", "time: invalid duration fast"},
      {"/?writeTimeout=3sec", "time: unknown unit sec in duration 3sec"},
      {"/?settleTimeout=5", "time: missing unit in duration 5"},
      {"/?clusterNodes=db2", "invalid value for clusterNodes: \"db2\" is not host:port"},
      {"/?clusterNodes=db2:3306,", "invalid value for clusterNodes: \"\" is not host:port"},
      {"/?clusterNodes=:3306", "invalid value for clusterNodes: \":3306\" is not host:port"},
      {"/?clusterNodes=db2:33x6", "invalid value for clusterNodes: \"db2:33x6\" is not host:port"},
      // The first failing piece decides; the layout is checked before any piece.
      {"/?x=%zz&strict=yes", "invalid URL escape \"%zz\""},
      {"/?strict=yes&x=%zz", "invalid bool value: yes"},
      {"/?interpolateParams=1&collation=big5_bin&compress=1", "compression not implemented yet"},
      {"tcp(h/heat?strict=yes",
       "invalid DSN: network address not terminated (missing closing brace)"},
  };
  for (const auto& [dsn, message] : cases) {
    SCOPED_TRACE(dsn);
    auto [got, err] = ParseConnectionString(dsn);
    // ASSERT leaves the whole test at the first text that is wrongly accepted, so the cases after
    // it are not run.
    ASSERT_TRUE(err);
    EXPECT_EQ(message, err.message());
    // The mistake is in the text, so the error must stay distinguishable from a broken connection.
    EXPECT_FALSE(err.is_bad_connection());
    // No half-filled settings come back, even when earlier pieces were valid, such as
    // interpolateParams=1 ahead of the refused compress.
    ExpectSameSettings(ConnectionSettings(), got);
  }
}

// Texts a person wrote as "user:password@..." and broke: no message quotes a
// byte that may belong to the password.
TEST(ParseConnectionString, BrokenTextsHideThePassword) {
  // Without a usable "@" the end of the password is unknown, so even values from the parameters
  // are masked: strict=yes after "u:s3cret/db" reports "***", while the same piece after a bare
  // "/" reports "yes". The user name before the first ":" may still be shown, as in "au:***".
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A "/" in the password and the database part forgotten.
      {"rec:pa/ss@tcp(127.0.0.1:1)", "invalid DSN: missing the slash separating the database name"},
      {"au:Pw-S3cr3t:@/()x@tcp(127.0.0.1:1)",
       "invalid DSN: missing the slash separating the database name"},
      {"u:pa/ss@", "invalid DSN: missing the slash separating the database name"},
      // No "@": all after the ":" may be the password.
      {"au:Pw-S3cr3t/auditdb", "default addr for network 'au:***' unknown"},
      {"u:pw(127.0.0.1:1)/db", "invalid DSN: unknown network u:***"},
      {"u:x@y(127.0.0.1:1)/db", "invalid DSN: unknown network ***"},
      {"u:s3cret/db?strict=yes", "invalid bool value: ***"},
      {"u:s3cret/db?timeout=5", "time: missing unit in duration ***"},
      {"u:s3cret/db?timeout=x", "time: invalid duration ***"},
      {"u:s3cret/db?writeTimeout=3sec", "time: unknown unit *** in duration ***"},
      {"u:s3cret/db?tls=%zz", "invalid value for TLS config name: invalid URL escape \"***\""},
      {"u:s3cret/db?tls=custom", "invalid value / unknown config name: ***"},
      {"u:s3cret/db?loc=Mars%2FX", "unknown time zone ***"},
      {"u:s3cret/db?x=%zz", "invalid URL escape \"***\""},
      // Layout errors quote nothing and stay as they are.
      {"u:p(w/db", "invalid DSN: network address not terminated (missing closing brace)"},
  };
  for (const auto& [dsn, message] : cases) {
    SCOPED_TRACE(dsn);
    auto [got, err] = ParseConnectionString(dsn);
    ASSERT_TRUE(err);
    // The exact comparison proves both that the mask is there and that no piece of the password
    // stands beside it.
    EXPECT_EQ(message, err.message());
    ExpectSameSettings(ConnectionSettings(), got);
  }
}

// Sets TZ for one test and puts back what was there.
class ScopedTz {
 public:
  // Changes the environment of the whole process, so no other thread may read or set it meanwhile.
  // A null value removes the variable, which is not the same as setting it to "".
  explicit ScopedTz(const char* value) {
    // The old value is copied before the change because setenv and unsetenv may invalidate the
    // pointer from getenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    if (value) {
      setenv("TZ", value, 1);
    } else {
      unsetenv("TZ");
    }
  }
  ~ScopedTz() {
    // An empty old value still counts as set and is put back as such; the variable is removed only
    // if it was missing before.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library caches the zone it derived from TZ. Without this call, later conversions could
    // go on using the zone of the finished test.
    tzset();
  }

 private:
  // Empty optional: TZ was not set at construction.
  std::optional<std::string> old_;
};

// loc=Local is the clock the C library shows for TZ, whichever form TZ has;
// a TZ it does not understand (it would count in UTC) fails the parse.
TEST(ParseConnectionString, LocalIsTheProcessZone) {
  // Noon UTC on a winter and a summer day, so that a zone with daylight saving must show two
  // offsets. The half second checks that fractions survive the conversion.
  const DateTime winter = sys_days{year{2024} / 1 / 15} + hours{12} + milliseconds{500};
  const DateTime summer = sys_days{year{2024} / 7 / 15} + hours{12};
  struct Case {
    const char* tz;  // nullptr: unset
    // Expected local clock for the two instants. POSIX offsets count westwards, so UTC+3 shows
    // 09:00 for 12:00 UTC. EST5EDT gives 07:00 in January and 08:00 in July, and New Zealand has
    // its daylight time in January, hence 01:00 on the next day.
    std::string winter, summer;
  } accepted[] = {
      {"Asia/Tokyo", "2024-01-15 21:00:00.5", "2024-07-15 21:00:00"},
      {":Pacific/Auckland", "2024-01-16 01:00:00.5", "2024-07-16 00:00:00"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "2024-01-15 21:00:00.5", "2024-07-15 21:00:00"},
      {"UTC+3", "2024-01-15 09:00:00.5", "2024-07-15 09:00:00"},
      {"EST5EDT,M3.2.0,M11.1.0", "2024-01-15 07:00:00.5", "2024-07-15 08:00:00"},
      {"<+0530>-5:30", "2024-01-15 17:30:00.5", "2024-07-15 17:30:00"},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", "2024-01-16 01:00:00.5", "2024-07-16 00:00:00"},
      {"", "2024-01-15 12:00:00.5", "2024-07-15 12:00:00"},
      {":", "2024-01-15 12:00:00.5", "2024-07-15 12:00:00"},
      {nullptr, "", ""},  // the host's setting: compared with localtime_r below
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.tz ? c.tz : "TZ unset");
    // Must precede the parse, which looks at TZ for loc=Local, and lasts until the end of this
    // round.
    ScopedTz tz(c.tz);
    auto [s, err] = ParseConnectionString("/?loc=Local");
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(s.location == Location::Local());
    std::string want_winter = c.winter, want_summer = c.summer;
    // With TZ unset the result depends on the host, so no fixed text can be expected and the C
    // library's own conversion supplies it.
    if (!c.tz) {
      auto clock = [](DateTime t) {
        // time_t counts whole seconds, so the fraction is cut off here and added to the winter
        // text by hand below.
        const std::time_t secs = floor<seconds>(t).time_since_epoch().count();
        std::tm tm{};
        localtime_r(&secs, &tm);
        // The pattern yields 19 characters and a terminating zero for a four-digit year, which
        // fits.
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        return std::string(text);
      };
      want_winter = clock(winter) + ".5";
      want_summer = clock(summer);
    }
    EXPECT_EQ(want_winter, FormatDateTime(winter, s.location));
    EXPECT_EQ(want_summer, FormatDateTime(summer, s.location));
  }

  // Among these are a zone with no name ("+3"), a name of only two letters ("UT+3"), a month 13, a
  // daylight rule without its end, and a file that holds no zone data.
  for (const char* bad : {"Nowhere/City", "UTC+", "+3", "UT+3", "EST5EDT,M13.1.0,M11.1.0",
                          "EST5EDT,M3.2.0", "/dev/null", ":Mars/Olympus"}) {
    SCOPED_TRACE(bad);
    ScopedTz tz(bad);
    auto [s, err] = ParseConnectionString("/?loc=Local");
    ASSERT_TRUE(err);
    // The message names the value of TZ, colon included, and not the word Local, so the reader
    // sees which setting to correct.
    EXPECT_EQ(std::string("unknown time zone ") + bad, err.message());
  }
}

TEST(ParseDuration, Values) {
  // Durations are signed 64-bit nanoseconds. The largest is 2562047h47m16.854775807s, so 2562048h
  // is already out of range.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The negative side reaches one nanosecond further. A parser that builds the positive amount in
  // int64_t and negates it last would overflow on this value.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Terms are added up, even when a unit repeats: 2s2s is four seconds. Digits below a nanosecond
  // are cut, not rounded, so 1.5ns is 1 and 0.0000000009s is 0. A single zero, signed or not, may
  // go without a unit.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"500ms", 500'000'000},
      {"1.5h", 5'400'000'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"7us", 7'000},
      {"7\xC2\xB5s", 7'000},  // micro sign
      {"7\xCE\xBCs", 7'000},  // Greek mu
      {"3ns", 3},
      {"1.5ns", 1},
      {"0.000000001s", 1},
      {"0.0000000009s", 0},
      {"1.000000000000000000000000000001s", 1'000'000'000},
      {"2s2s", 4'000'000'000},
      {"9223372036854775807ns", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& [text, nanos] : cases) {
    SCOPED_TRACE(text);
    auto [d, err] = ParseDuration(text);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(nanoseconds(nanos), d);
  }
}

TEST(ParseDuration, Failures) {
  // A missing number or an overflow is an invalid duration, and a number with nothing after it
  // lacks a unit. The unit runs up to the next digit or dot, so "1s 2s" reports the unit "s " with
  // its blank. "00" does not get the exemption of a single zero. Overflow also counts in the sum,
  // as in the maximum plus 1ns.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "time: invalid duration "},
      {"+", "time: invalid duration +"},
      {"-", "time: invalid duration -"},
      {"s", "time: invalid duration s"},
      {".s", "time: invalid duration .s"},
      {"--5s", "time: invalid duration --5s"},
      {" 5s", "time: invalid duration  5s"},
      {"5", "time: missing unit in duration 5"},
      {"00", "time: missing unit in duration 00"},
      {"-1.5", "time: missing unit in duration -1.5"},
      {"1s5", "time: missing unit in duration 1s5"},
      {"5x", "time: unknown unit x in duration 5x"},
      {"5S", "time: unknown unit S in duration 5S"},
      {"1e3s", "time: unknown unit e in duration 1e3s"},
      {"1s 2s", "time: unknown unit s  in duration 1s 2s"},
      {"7\xC2\xB5", "time: unknown unit \xC2\xB5 in duration 7\xC2\xB5"},
      {"9223372036854775808ns", "time: invalid duration 9223372036854775808ns"},
      {"99999999999999999999s", "time: invalid duration 99999999999999999999s"},
      {"2562048h", "time: invalid duration 2562048h"},
      {"9223372036854775807ns1ns", "time: invalid duration 9223372036854775807ns1ns"},
      {"-9223372036854775809ns", "time: invalid duration -9223372036854775809ns"},
      {"2562047h47m16.854775808s", "time: invalid duration 2562047h47m16.854775808s"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto [d, err] = ParseDuration(text);
    ASSERT_TRUE(err);
    EXPECT_EQ(message, err.message());
    // A failure yields zero even if earlier terms were fine, as in 1s5.
    EXPECT_EQ(nanoseconds(0), d);
  }
}

TEST(RedactPassword, LeavesOutPasswordAndItsColon) {
  // Redaction has to work on texts the parser refuses, so it returns just a string and no error.
  // If a network follows the last "@", the part from the password's colon up to that "@" is
  // removed, even with a slash in between. Otherwise the rest after the user name may be password
  // and is dropped: "au:Pw-S3cr3t/auditdb" shows only "au".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/", "/"},
      {"tcp(h:3306)/heat", "tcp(h:3306)/heat"},
      {"user@/heat", "user@/heat"},
      {"user:secret@/heat", "user@/heat"},
      {"u:@/", "u@/"},
      {":secret@/heat", "@/heat"},
      {"us:p:w@x/y(z)@tcp(h:1)/heat?x=1", "us@tcp(h:1)/heat?x=1"},
      // "@" and ":" after the last slash belong to the parameters.
      {"/heat?x=a:b@c", "/heat?x=a:b@c"},
      {"u:p@tcp(h)/heat?x=a:b@c", "u@tcp(h)/heat?x=a:b@c"},
      // Texts that do not parse still show no password.
      {"u:p@tcp(h:1)/heat?loc=Europe/Berlin", "u@tcp(h:1)/heat?loc=Europe/Berlin"},
      {"u:secret@tcp(h:1)", "u@tcp(h:1)"},
      {"user:secret", "user"},
      {"rec:pa/ss@tcp(127.0.0.1:1)", "rec@tcp(127.0.0.1:1)"},
      {"au:Pw-S3cr3t/auditdb", "au"},
      {"au:Pw-S3cr3t:@/()x@tcp(127.0.0.1:1)", "au@tcp(127.0.0.1:1)"},
      {"u:p@ss/x@unix(/s)", "u@unix(/s)"},
      // The "@" of the password and no "@" after it: the network cannot be trusted.
      {"u:pw@tpc(h:1)/db", "u"},
      {"u:p@tcp127.0.0.1:1)/db", "u"},
      // A user name may hold "@"; an address ":" is no credentials' colon.
      {"bob@srv:pw@tcp(h:1)/db", "bob@srv@tcp(h:1)/db"},
      {"u@tcp(h:1)/db", "u@tcp(h:1)/db"},
      {"a(b:pw@tcp(h:1)/db", "a(b@tcp(h:1)/db"},
  };
  for (const auto& [dsn, shown] : cases) {
    SCOPED_TRACE(dsn);
    // Comparing the whole text also catches redacting too much: user, address and parameters must
    // survive wherever the password's end is certain.
    EXPECT_EQ(shown, RedactPassword(dsn));
  }
}

}  // namespace
}  // namespace db
