// Connection strings written as "user:password@network(address)/database?params"
// and then broken: whatever shape the rest has, the password shows nowhere, not
// in the redacted form, a parse error, an error of the database handle or a
// "[mysql]" line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "db/connection_settings.hpp"
#include "db/database.hpp"

namespace db {
namespace {

enum Damage {
  kNoAt,            // the "@" after the password
  kNoSlash,         // the "/" before the database
  kNoDatabase,      // the database name
  kNoDatabasePart,  // "/", database and parameters
  kNoAddress,       // "(address)"
  kNoOpen,          // "("
  kNoClose,         // ")"
  kOnlyParameters,  // "(address)", "/" and database, the parameters kept
  kDamages
};

struct Written {
  std::string user, password, dsn;
  std::vector<Damage> damages;
  bool Has(Damage d) const {
    for (Damage x : damages) {
      if (x == d) return true;
    }
    return false;
  }
};

// Every password holds this mark, whose letters the rest of a string never
// has: no four bytes of it in a row may show anywhere.
constexpr std::string_view kMark = "QWJKZV";

Written Write(std::mt19937& rng) {
  static const std::string kPasswordBytes = "abcXYZ0189/:@()?&=%+#!-_.";
  static const char* const kParams[] = {"", "?timeout=2s&readTimeout=2s", "?tls=true",
                                        "?tls=false&timeout=2s"};
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  Written w;
  for (size_t i = 1 + pick(6); i > 0; --i) w.user += static_cast<char>('a' + pick(26));
  std::string around[2];
  for (std::string& part : around) {
    for (size_t i = pick(8); i > 0; --i) part += kPasswordBytes[pick(kPasswordBytes.size())];
  }
  w.password = around[0] + std::string(kMark) + around[1];
  for (size_t i = pick(4); i > 0; --i) w.damages.push_back(static_cast<Damage>(pick(kDamages)));

  const bool tcp = pick(2) == 0;
  // Nothing answers at these addresses, nor at the defaults a lost address gives.
  const std::string address = tcp ? "127.0.0.1:1" : "/nonexistent/heatrec.sock";
  const std::string params = kParams[pick(std::size(kParams))];
  auto unless = [&w](Damage d, const std::string& text) { return w.Has(d) ? "" : text; };
  w.dsn = w.user + ":" + w.password + unless(kNoAt, "@") + (tcp ? "tcp" : "unix");
  if (w.Has(kOnlyParameters)) {
    w.dsn += params;
    return w;
  }
  if (!w.Has(kNoAddress)) w.dsn += unless(kNoOpen, "(") + address + unless(kNoClose, ")");
  if (!w.Has(kNoDatabasePart)) {
    w.dsn += unless(kNoSlash, "/") + unless(kNoDatabase, "heat") + params;
  }
  return w;
}

bool ShowsMark(const std::string& text) {
  for (size_t at = 0; at + 4 <= kMark.size(); ++at) {
    if (text.find(kMark.substr(at, 4)) != std::string::npos) return true;
  }
  return false;
}

// Everything written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::fclose(file_);
  }
  std::string Text() const {
    std::string text;
    std::rewind(file_);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
    return text;
  }

 private:
  FILE* file_;
  int saved_;
};

TEST(PasswordHiding, BrokenConnectionStringsNeverShowThePassword) {
  std::mt19937 rng(20240611);
  StderrCapture log;
  for (int i = 0; i < 5000; ++i) {
    const Written w = Write(rng);
    SCOPED_TRACE(w.dsn + " password " + w.password);
    // Without its "@", a password holding one reads as a shorter password and
    // the rest of it as the network; one that starts with "@" then reads as an
    // empty password. Only those cannot be hidden whole.
    if (w.Has(kNoAt) && w.password[0] == '@') continue;

    std::vector<std::string> shown = {RedactPassword(w.dsn)};
    auto [settings, parse_err] = ParseConnectionString(w.dsn);
    if (parse_err) shown.push_back(parse_err.message());
    auto [database, open_err] = Database::Open("mysql", w.dsn);
    ASSERT_FALSE(open_err);
    auto [stmt, prepare_err] = database->Prepare("SELECT 1");
    ASSERT_TRUE(prepare_err) << "nothing answers there";
    shown.push_back(prepare_err.message());
    // Without its "@", a password holding one reads as a shorter password and
    // the rest of it as the network or address, as written: that rest shows.
    const bool ambiguous = w.Has(kNoAt) && w.password.find('@') != std::string::npos;
    for (const std::string& text : shown) {
      EXPECT_EQ(text.find(w.password), std::string::npos) << text;
      if (!ambiguous) {
        EXPECT_FALSE(ShowsMark(text)) << text;
      }
    }

    // What is hidden is exactly the password the grammar reads, when it parses.
    const PasswordPlace place = LocatePassword(w.dsn);
    ASSERT_TRUE(place.found);
    EXPECT_EQ(place.colon, w.user.size());
    if (!parse_err) {
      EXPECT_EQ(settings.password, w.dsn.substr(place.colon + 1, place.end - place.colon - 1));
    }
    // Broken in one place (and not by a lost "@" with another in the password),
    // all of it lies in the hidden place.
    if (w.damages.size() <= 1 && !ambiguous) {
      EXPECT_GE(place.end, place.colon + 1 + w.password.size());
    }
  }
  const std::string lines = log.Text();
  rng.seed(20240611);
  for (int i = 0; i < 5000; ++i) {
    const Written w = Write(rng);
    if (w.Has(kNoAt) && w.password[0] == '@') continue;
    EXPECT_EQ(lines.find(w.password), std::string::npos) << w.password;
  }
}

// A password with "@/" and no database part after its network: the network
// ends at the "?", so all of the password is hidden and the string refused.
TEST(PasswordHiding, ParametersRightAfterTheNetworkEndIt) {
  for (const char* dsn : {"rec:x@/TopSecret99@tcp?tls=true", "rec:x@/TopSecret99@unix&a=b",
                          "rec:x@/TopSecret99@tcp6?timeout=2s"}) {
    SCOPED_TRACE(dsn);
    EXPECT_EQ(RedactPassword(dsn).find("Secret"), std::string::npos) << RedactPassword(dsn);
    auto [settings, err] = ParseConnectionString(dsn);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "invalid DSN: missing the slash separating the database name");
  }
  EXPECT_EQ(RedactPassword("rec:x@/TopSecret99@tcp?tls=true"), "rec@tcp?tls=true");
}

}  // namespace
}  // namespace db
