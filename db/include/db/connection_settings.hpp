// The connection string, "[user[:password]@][network[(address)]]/database[?param=value&...]",
// and the settings it parses into. Parsing reads nothing but the time zone database.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/error.hpp"

namespace date {
class time_zone;
}

namespace db {

enum class TlsMode { kOff, kVerified, kUnverified };

// The zone that date-time arguments are converted to before they are sent.
struct Location {
  Location() = default;
  // A zone of the time zone database; nullptr is UTC.
  Location(const date::time_zone* named) : zone(named) {}
  // The zone of this process, as the C library's localtime_r reads TZ.
  static Location Local() {
    Location l;
    l.local = true;
    return l;
  }
  friend bool operator==(const Location&, const Location&) = default;

  const date::time_zone* zone = nullptr;
  bool local = false;
};

struct ConnectionSettings {
  std::string user;
  std::string password;
  std::string network = "tcp";
  std::string address = "127.0.0.1:3306";
  std::string database;  // empty: none selected at connect
  // Every parameter that is not a setting of its own, "charset" included,
  // value percent-decoded; applied after connecting.
  std::map<std::string, std::string> session_variables;
  std::string collation = "utf8_general_ci";
  Location location;  // UTC by default
  TlsMode tls = TlsMode::kOff;
  std::chrono::nanoseconds dial_timeout{0};   // zero: no limit
  std::chrono::nanoseconds read_timeout{0};   // zero or negative: no limit
  std::chrono::nanoseconds write_timeout{0};  // zero or negative: no limit
  // How long an execute whose answer was lost may be looked into before its
  // outcome is reported unknown; zero or negative: not at all.
  std::chrono::nanoseconds settle_timeout = std::chrono::seconds(5);
  // clusterNodes: the addresses (host:port, over TCP) of the other nodes of the
  // database cluster that the address above belongs to, reached with the same
  // credentials and settings. Settling a lost answer asks one of them when the
  // own node is out of the primary component. Empty: a server of its own.
  std::vector<std::string> cluster_nodes;
  // serverPubKey: the file (PEM, relative to the working directory) of the
  // server's RSA public key, for the password over a link that neither TLS nor
  // a Unix socket protects; empty: none named. Read when a login needs it.
  std::string server_pub_key;
  // allowPublicKeyRetrieval: without a key file, the key may be asked of the
  // server itself, which anyone between the two could answer.
  bool allow_public_key_retrieval = false;
  bool allow_all_files = false;
  bool allow_cleartext_passwords = false;
  bool allow_old_passwords = false;
  bool client_found_rows = false;
  bool columns_with_alias = false;
  bool interpolate_params = false;
  bool multi_statements = false;
  bool parse_time = false;
  bool strict = false;
};

// Parses a connection string. On failure the settings are default and the
// error carries one of the documented "invalid DSN: ..." style messages. No
// error text shows a byte of the password's place (below): where a message
// quotes text from there, those bytes read "***". Two texts the grammar would
// take are refused, because their password cannot be told from the rest:
//   an "@" after the last slash followed by a network part (a password with
//   "/" whose database part is missing): "invalid DSN: missing the slash
//   separating the database name";
//   credentials that no "@" followed by a known network ends (an "@" missing,
//   or an unknown network): "invalid DSN: unknown network " and the network.
std::pair<ConnectionSettings, Error> ParseConnectionString(std::string_view dsn);

// Where a password may lie in a connection string, however broken the rest
// is: from the first ":" (when it stands before the "@" that the grammar ends
// the credentials with, or before any "(" and the last "/") up to the last "@"
// that a network part follows (nothing, or tcp, tcp4, tcp6, unix, ended where
// the grammar ends a network name: by "(" or the last "/"; without a "/" by
// "(", "?", "&" or the end; after the last "/" a known name whatever follows),
// else up to the grammar's "@" when a network part follows it, else up to the
// end. For a text that parses, this is exactly its password.
struct PasswordPlace {
  bool found = false;
  size_t colon = 0;  // the ":" that ends the user name
  size_t end = 0;    // one past the last byte that may be the password
};
PasswordPlace LocatePassword(std::string_view dsn);

// The connection string with its password place, and the colon before it, left
// out; shown to operators. A text with a password prints without it.
std::string RedactPassword(std::string_view dsn);

}  // namespace db
