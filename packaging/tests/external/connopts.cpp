// connopts -- [-c CONNSTRING] [ARG...]: parses its options and the connection
// string, and prints what it found, the password left out.
#include <cstdio>
#include <string>

#include "db/connection_settings.hpp"
#include "options/options.hpp"

const std::string& connstring =
    options::String({"-c", "--connstring"}, "", "MySQL connection string");

int main() {
  options::Summary = "shows a connection string";
  options::Parse();
  auto [settings, err] = db::ParseConnectionString(connstring);
  if (err) {
    std::printf("error: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("dsn: %s\n", db::RedactPassword(connstring).c_str());
  std::printf("user: %s\naddress: %s\ndatabase: %s\n", settings.user.c_str(),
              settings.address.c_str(), settings.database.c_str());
  for (const std::string& arg : options::Args.get()) std::printf("arg: %s\n", arg.c_str());
  return 0;
}
