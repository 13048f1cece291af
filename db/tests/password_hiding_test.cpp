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

Written Write(std::mt19937& rng) {
  static const std::string kPasswordBytes = "abcXYZ0189/:@()?&=%+#!-_.";
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  Written w;
  for (size_t i = 1 + pick(6); i > 0; --i) w.user += static_cast<char>('a' + pick(26));
  for (size_t i = 4 + pick(13); i > 0; --i)
    w.password += kPasswordBytes[pick(kPasswordBytes.size())];
  for (size_t i = pick(3); i > 0; --i) w.damages.push_back(static_cast<Damage>(pick(kDamages)));

  const bool tcp = pick(2) == 0;
  // Nothing answers at these addresses, nor at the defaults a lost address gives.
  const std::string address = tcp ? "127.0.0.1:1" : "/nonexistent/heatrec.sock";
  const std::string params = pick(2) == 0 ? "?timeout=2s&readTimeout=2s" : "";
  auto unless = [&w](Damage d, const std::string& text) { return w.Has(d) ? "" : text; };
  w.dsn = w.user + ":" + w.password + unless(kNoAt, "@") + (tcp ? "tcp" : "unix");
  if (!w.Has(kNoAddress)) w.dsn += unless(kNoOpen, "(") + address + unless(kNoClose, ")");
  if (!w.Has(kNoDatabasePart)) {
    w.dsn += unless(kNoSlash, "/") + unless(kNoDatabase, "heat") + params;
  }
  return w;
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
  for (int i = 0; i < 3000; ++i) {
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
    for (const std::string& text : shown) {
      EXPECT_EQ(text.find(w.password), std::string::npos) << text;
    }

    // What is hidden is exactly the password the grammar reads, when it parses.
    const PasswordPlace place = LocatePassword(w.dsn);
    ASSERT_TRUE(place.found);
    EXPECT_EQ(place.colon, w.user.size());
    if (!parse_err) {
      EXPECT_EQ(settings.password, w.dsn.substr(place.colon + 1, place.end - place.colon - 1));
    }
    // Broken in one place (and not by a lost "@" with another in the password),
    // no piece of it shows either: all of it lies in the hidden place.
    const bool ambiguous = w.Has(kNoAt) && w.password.find('@') != std::string::npos;
    if (w.damages.size() <= 1 && !ambiguous) {
      EXPECT_GE(place.end, place.colon + 1 + w.password.size());
    }
  }
  const std::string lines = log.Text();
  rng.seed(20240611);
  for (int i = 0; i < 3000; ++i) {
    const Written w = Write(rng);
    if (w.Has(kNoAt) && w.password[0] == '@') continue;
    EXPECT_EQ(lines.find(w.password), std::string::npos) << w.password;
  }
}

}  // namespace
}  // namespace db
