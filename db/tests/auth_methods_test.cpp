// The password methods against real servers and their scripted stand-in:
// ed25519 and the native method against the private MariaDB, over TCP, TLS and
// the Unix socket; caching_sha2_password and sha256_password against the
// scripted server, whose side of the exchange the `mariadb` client program
// (Debian's libmariadb client plugins) checks in the same run.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "auth.hpp"
#include "auth_server.hpp"
#include "connection.hpp"
#include "log_capture.hpp"
#include "testsupport/process.hpp"
#include "testsupport/testdb.hpp"

namespace db {
namespace {

using namespace std::chrono_literals;
using testsupport::GetTestDb;

// Command output ends in a line break, which would spoil exact comparisons.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string Base64NoPadding(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters for each three bytes begun, plus a terminating zero. A
  // 32-byte key needs 4 * 11 + 1 = 45 bytes; the call returns 44, and without the one '=' 43
  // characters remain.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// What a login gave: the error, the log lines, and the user the session runs as.
struct Login {
  Error err;
  std::string log;
  // Stays empty when the login failed.
  std::string current_user;
};

// Captures the log from before the connection string is parsed until after the connection is
// closed, so a line written at any stage of the login ends up in the result. A refused login is
// returned in `err` and is not a test failure here, while a connection string that does not parse
// is.
Login LogIn(const std::string& dsn) {
  Login l;
  testing::LogCapture log;
  auto [settings, perr] = ParseConnectionString(dsn);
  EXPECT_FALSE(perr) << dsn << ": " << perr.message();
  auto [conn, err] = Connection::Open(settings);
  l.err = err;
  if (conn) {
    auto [user, qerr] = conn->QueryValue("SELECT CURRENT_USER()");
    EXPECT_FALSE(qerr) << qerr.message();
    l.current_user = user;
    conn->Close();
  }
  l.log = log.text();
  return l;
}

// A path or name as a connection string carries it.
std::string Encoded(const std::string& text) {
  std::string out;
  // Escapes the slash alone: "/tmp/key.pem" becomes "%2Ftmp%2Fkey.pem". A path with other
  // characters that mean something in a connection string, such as '%' or '&', would pass through
  // unchanged.
  for (char c : text) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

// Compares the client's key derivation with the server's own SQL function, for an empty, a
// non-ASCII and a 300-byte password among others.
TEST(Ed25519Test, ThePublicKeyIsTheServersOwn) {
  const testsupport::TestDb& tdb = GetTestDb();
  for (const std::string& password :
       {std::string("foo"), tdb.ed_password, std::string(""),
        std::string("p\xC3\xA4ss w\xC3\xB6rd"), std::string(300, 'x')}) {
    // The password goes into the SQL literal unescaped, so passwords added to the list must not
    // contain a quote or a backslash.
    const std::string server = Trim(tdb.Sql("SELECT ed25519_password('" + password + "')"));
    EXPECT_EQ(Base64NoPadding(Ed25519PublicKey(password)), server) << password;
  }
  // A fixed value as well, so that the derivation is not judged by the server's answer alone.
  EXPECT_EQ(Base64NoPadding(Ed25519PublicKey("foo")),
            "vubFBzIrapbfHct1/J72dnUryz5VS7lA6XHH8sIx4TI");
}

TEST(Ed25519Test, LoginsOverEveryLink) {
  const testsupport::TestDb& tdb = GetTestDb();
  const char* old_roots = std::getenv("SSL_CERT_FILE");
  // Copied, because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved_roots = old_roots ? old_roots : "";
  // Verified TLS takes its trusted roots from this variable, so it must name the test CA before
  // the first login.
  setenv("SSL_CERT_FILE", tdb.ca_file.c_str(), 1);
  const std::string tcp = "@tcp(127.0.0.1:" + std::to_string(tdb.port) + ")/" + tdb.database;
  const std::string unix_link = "@unix(" + tdb.socket + ")/" + tdb.database;
  struct Case {
    std::string user, password, link, params;
    bool granted;
  };
  std::vector<Case> cases;
  // Four links with four logins each make 16 cases: both users, each with the right and a wrong
  // password.
  for (const auto& [link, params] : std::vector<std::pair<std::string, std::string>>{
           {tcp, ""}, {tcp, "?tls=true"}, {unix_link, ""}, {unix_link, "?tls=skip-verify"}}) {
    cases.push_back({tdb.ed_user, tdb.ed_password, link, params, true});
    cases.push_back({tdb.ed_user, "wrong-ed-pw", link, params, false});
    cases.push_back({tdb.user, tdb.password, link, params, true});
    cases.push_back({tdb.user, "wrong-native-pw", link, params, false});
  }
  for (const Case& c : cases) {
    const std::string dsn = c.user + ":" + c.password + c.link + c.params;
    Login l = LogIn(dsn);
    if (c.granted) {
      EXPECT_FALSE(l.err) << dsn << ": " << l.err.message();
      // CURRENT_USER() names the account that matched, host pattern included, not the address the
      // client came from.
      EXPECT_EQ(l.current_user, c.user + "@%") << dsn;
    } else {
      // Ends before the host, which may differ between the TCP and Unix socket links.
      const std::string denied = "Error 1045: Access denied for user '" + c.user + "'@'";
      EXPECT_EQ(l.err.message().substr(0, denied.size()), denied) << dsn << ": " << l.err.message();
      // The error must not repeat the password that was tried.
      EXPECT_EQ(l.err.message().find(c.password), std::string::npos);
    }
    // Neither granted nor refused logins may log anything on these links.
    EXPECT_EQ(l.log, "") << dsn;
  }
  // Later tests in this process must find the environment as it was. A variable that was unset is
  // removed again, since an empty value is not the same as none.
  if (old_roots) {
    setenv("SSL_CERT_FILE", saved_roots.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

// Starts a new scripted server for each test, so the password cache and the list of logins never
// carry over from one test to the next. Within a test both are shared by all its cases, which
// therefore depend on their order unless they empty the cache first.
class ScriptedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::AuthServer::Options o;
    // Each account is a name with its password and its authentication plugin; both plugins also
    // get an account without a password.
    o.accounts = {{"sha2", {"sha2-pw", "caching_sha2_password"}},
                  {"sha2_nopw", {"", "caching_sha2_password"}},
                  {"sha256", {"sha256-pw", "sha256_password"}},
                  {"sha256_nopw", {"", "sha256_password"}}};
    // The server's certificate and key lie beside the CA file: "/x/ca.pem" gives "/x".
    const std::string tls_dir = tdb.ca_file.substr(0, tdb.ca_file.rfind('/'));
    o.tls_cert = tls_dir + "/server.pem";
    o.tls_key = tls_dir + "/server-key.pem";
    // After a login the scripted server works through the real database as this user, which is why
    // the tests expect tdb.user from CURRENT_USER() and not the name they logged in with.
    o.upstream_port = tdb.port;
    o.upstream_user = tdb.user;
    o.upstream_password = tdb.password;
    o.dir = dir.path();
    server = std::make_unique<testing::AuthServer>(o);
  }

  // A link to the scripted server: "tcp", "tls" or "unix".
  std::string Dsn(const std::string& user, const std::string& password, const std::string& link,
                  std::string params) const {
    std::string dsn = user + (password.empty() ? "" : ":" + password);
    if (link == "unix") {
      dsn += "@unix(" + server->socket_path() + ")/" + tdb.database;
    } else {
      dsn += "@tcp(127.0.0.1:" + std::to_string(server->port()) + ")/" + tdb.database;
    }
    // Joined with '&' only when other parameters come before it; the '?' is added once, below.
    if (link == "tls") params += std::string(params.empty() ? "" : "&") + "tls=skip-verify";
    return params.empty() ? dsn : dsn + "?" + params;
  }

  // The `mariadb` client program logging in; its exit status and error output.
  testsupport::ProcessResult Mariadb(const std::string& user, const std::string& password,
                                     const std::string& link) const {
    // The client accepts --no-defaults only as its first argument. It keeps option files on the
    // host from changing the login.
    std::vector<std::string> argv = {"/usr/bin/mariadb",
                                     "--no-defaults",
                                     "--user=" + user,
                                     "--password=" + password,
                                     "--batch",
                                     "--skip-column-names",
                                     "-e",
                                     "SELECT CURRENT_USER()",
                                     tdb.database};
    // The protocol is named outright, so that the client does not pick a link by itself from the
    // host name.
    if (link == "unix") {
      argv.push_back("--protocol=socket");
      argv.push_back("--socket=" + server->socket_path());
    } else {
      argv.push_back("--protocol=tcp");
      argv.push_back("--host=127.0.0.1");
      argv.push_back("--port=" + std::to_string(server->port()));
    }
    // TLS is switched on or off explicitly, because the client's default could otherwise move a
    // "tcp" case onto an encrypted link and change the path the server sees.
    if (link == "tls") argv.push_back("--ssl");
    if (link != "tls") argv.push_back("--skip-ssl");
    return testsupport::Run(argv, "", {}, 30s);
  }

  const testsupport::TestDb& tdb = GetTestDb();
  // Declared before `server`, so it is destroyed after it: the directory still exists while the
  // server shuts down.
  testsupport::TempDir dir{"auth-server"};
  std::unique_ptr<testing::AuthServer> server;
};

// Logs in with this client through each case of the table and checks four things: the outcome, the
// path the server recorded, whether the log warns of a fetched key, and that the password appears
// in neither the error nor the log.
TEST_F(ScriptedServerTest, OurClientTakesEveryPath) {
  const std::string pinned = "serverPubKey=" + Encoded(server->public_key_file());
  const std::string retrieve = "allowPublicKeyRetrieval=true";
  // The scripted server words its refusal with 'localhost' on every link, so here the whole
  // message can be compared, unlike with the real server.
  const std::string denied_sha2 =
      "Error 1045: Access denied for user 'sha2'@'localhost' (using password: YES)";
  const std::string denied_sha256 =
      "Error 1045: Access denied for user 'sha256'@'localhost' (using password: YES)";
  // Comes from the client itself, which stops when it has neither a protected link nor a key. The
  // server then records "bad answer".
  const std::string needs_key = "this user's password must be sent encrypted with the server's";
  struct Case {
    const char* name;
    bool forget;  // the server's cache emptied first
    std::string user, password, link, params;
    std::string path;     // how the server saw the login
    std::string message;  // prefix of the error; empty: logged in
  };
  // The order matters. The second case needs no key only because the first one filled the cache.
  // The third keeps the cache, yet its wrong password fails the fast check and leads to the full
  // exchange, so it needs the pinned key. The sha256 cases leave the cache alone, as none of them
  // expects a cached login. Over the Unix socket, sha256_password still encrypts with the pinned
  // key, where caching_sha2_password sends the password in clear.
  const std::vector<Case> cases = {
      {"full, pinned key", true, "sha2", "sha2-pw", "tcp", pinned, "full-rsa-pinned", ""},
      {"fast once cached", false, "sha2", "sha2-pw", "tcp", "", "fast", ""},
      {"fast, wrong password", false, "sha2", "nope", "tcp", pinned, "full-rsa-pinned refused",
       denied_sha2},
      {"full, no key", true, "sha2", "sha2-pw", "tcp", "", "bad answer", needs_key},
      {"full, key fetched", true, "sha2", "sha2-pw", "tcp", retrieve, "full-rsa-fetched", ""},
      {"full over TLS", true, "sha2", "sha2-pw", "tls", "", "full-clear", ""},
      {"full over TLS, wrong", true, "sha2", "nope", "tls", "", "full-clear refused", denied_sha2},
      {"full over the socket", true, "sha2", "sha2-pw", "unix", "", "full-clear", ""},
      {"full, fetched, wrong", true, "sha2", "nope", "tcp", retrieve, "full-rsa-fetched refused",
       denied_sha2},
      {"empty password", true, "sha2_nopw", "", "tcp", "", "fast", ""},
      {"sha256, pinned", false, "sha256", "sha256-pw", "tcp", pinned, "sha256-rsa-pinned", ""},
      {"sha256, fetched", false, "sha256", "sha256-pw", "tcp", retrieve, "sha256-rsa-fetched", ""},
      {"sha256, no key", false, "sha256", "sha256-pw", "tcp", "", "bad answer", needs_key},
      {"sha256 over TLS", false, "sha256", "sha256-pw", "tls", "", "sha256-clear", ""},
      {"sha256 over the socket", false, "sha256", "sha256-pw", "unix", pinned, "sha256-rsa-pinned",
       ""},
      {"sha256, wrong", false, "sha256", "nope", "tcp", pinned, "sha256-rsa-pinned refused",
       denied_sha256},
      {"sha256, empty password", false, "sha256_nopw", "", "tcp", "", "sha256-empty", ""},
  };
  for (const Case& c : cases) {
    if (c.forget) server->ForgetCache();
    // Leaves room for exactly one entry, so the comparison below also fails if the client logs in
    // twice.
    server->ClearLogins();
    const std::string dsn = Dsn(c.user, c.password, c.link, c.params);
    Login l = LogIn(dsn);
    if (c.message.empty()) {
      EXPECT_FALSE(l.err) << c.name << ": " << l.err.message();
      // The account of the upstream connection, not c.user.
      EXPECT_EQ(l.current_user, tdb.user + "@%") << c.name;
    } else {
      EXPECT_EQ(l.err.message().substr(0, c.message.size()), c.message)
          << c.name << ": " << l.err.message();
    }
    // The server notes a login once it has answered it, which may be after
    // the client has its answer.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         server->logins().empty() && std::chrono::steady_clock::now() < until;) {
      // Waits up to five seconds in short steps. If no entry appears, the comparison below fails
      // with an empty list instead of the test hanging.
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(server->logins(), std::vector<std::string>{c.path}) << c.name;
    // Also true for "full-rsa-fetched refused": the warning is due whenever a key was fetched,
    // even if the login then fails. In the other cases it must be absent.
    const bool fetched = c.path.find("fetched") != std::string::npos;
    EXPECT_EQ(
        l.log.find("public key was fetched over an unencrypted connection") != std::string::npos,
        fetched)
        << c.name << ": " << l.log;
    // An empty password has to be left out, since find("") matches at position 0 and would fail
    // each time.
    if (!c.password.empty()) {
      EXPECT_EQ(l.err.message().find(c.password), std::string::npos) << c.name;
      EXPECT_EQ(l.log.find(c.password), std::string::npos) << c.name;
    }
  }
}

// Sends the `mariadb` program through the same server to show that the scripted exchange is one an
// independent client accepts. If this test fails along with the one above, the server's script is
// the first suspect; if only the one above fails, this project's client is.
TEST_F(ScriptedServerTest, TheMariadbClientAgrees) {
  struct Case {
    const char* name;
    bool forget;
    std::string user, password, link;
    std::string path;
    bool granted;
  };
  // The order matters here too: the fast login relies on the cache filled by the case before it.
  // No case pins a key, because Mariadb passes no key file, so full logins over plain TCP expect a
  // fetched one.
  const std::vector<Case> cases = {
      {"full, key fetched", true, "sha2", "sha2-pw", "tcp", "full-rsa-fetched", true},
      {"fast once cached", false, "sha2", "sha2-pw", "tcp", "fast", true},
      {"fast, wrong password", false, "sha2", "nope", "tcp", "full-rsa-fetched refused", false},
      {"full over TLS", true, "sha2", "sha2-pw", "tls", "full-clear", true},
      {"full over the socket", true, "sha2", "sha2-pw", "unix", "full-clear", true},
      {"full over the socket, wrong", true, "sha2", "nope", "unix", "full-clear refused", false},
      {"sha256, key fetched", false, "sha256", "sha256-pw", "tcp", "sha256-rsa-fetched", true},
      {"sha256, wrong", false, "sha256", "nope", "tcp", "sha256-rsa-fetched refused", false},
      {"sha256 over TLS", false, "sha256", "sha256-pw", "tls", "sha256-clear", true},
  };
  for (const Case& c : cases) {
    if (c.forget) server->ForgetCache();
    server->ClearLogins();
    testsupport::ProcessResult r = Mariadb(c.user, c.password, c.link);
    if (c.granted) {
      EXPECT_EQ(r.exit_status, 0) << c.name << ": " << r.err;
      // The program prints the bare value and a line break, as column names are switched off.
      EXPECT_EQ(Trim(r.out), tdb.user + "@%") << c.name;
    } else {
      EXPECT_NE(r.exit_status, 0) << c.name;
      // Searched for anywhere in the output, because the program puts its own text around the
      // server's message.
      EXPECT_NE(r.err.find("Access denied for user '" + c.user + "'"), std::string::npos)
          << c.name << ": " << r.err;
    }
    EXPECT_EQ(server->logins(), std::vector<std::string>{c.path}) << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace db
