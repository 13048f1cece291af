#include "hide_password.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "db/connection_settings.hpp"

namespace {

void HideIn(char* value) {
  const db::PasswordPlace place = db::LocatePassword(value);
  if (place.found) std::fill(value + place.colon + 1, value + place.end, 'x');
}

}  // namespace

void HidePasswords(int argc, char** argv) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    char* arg = argv[i];
    // Every form a value can take, including the cluster -cVALUE that the
    // option library refuses: its text was written as a connection string.
    if (arg[0] == '-' && arg[1] == '-') {
      if (char* eq = std::strchr(arg, '=')) HideIn(eq + 1);
    } else if (arg[0] == '-') {
      // A cluster of option letters up to the c.
      char* c = arg + 1;
      while (std::isalpha(static_cast<unsigned char>(*c)) && *c != 'c') ++c;
      if (*c == 'c') HideIn(c + 1);
    } else {
      HideIn(arg);
    }
  }
}
