#include "db/connection_settings.hpp"

#include <date/tz.h>

#include <algorithm>
#include <exception>

#include "collations.hpp"
#include "duration.hpp"
#include "local_zone.hpp"

namespace db {
namespace {

std::optional<bool> ParseBool(std::string_view value) {
  if (value == "1" || value == "true" || value == "TRUE" || value == "True") return true;
  if (value == "0" || value == "false" || value == "FALSE" || value == "False") return false;
  return std::nullopt;
}

// Double-quoted, with every byte outside printable ASCII written as an escape:
// the text has no known character set, so nothing else can be trusted to show.
std::string Quote(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += ch;
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        }
    }
  }
  out += '"';
  return out;
}

constexpr size_t npos = std::string_view::npos;
constexpr std::string_view kHidden = "***";

// What error texts may quote of the connection string: everything but the
// bytes of its password place, which read "***".
class Shown {
 public:
  Shown(std::string_view dsn, const PasswordPlace& place) : dsn_(dsn) {
    if (place.found) {
      begin_ = place.colon + 1;
      end_ = place.end;
    }
  }

  // Whether `piece`, a part of the connection string, holds hidden bytes.
  bool Hides(std::string_view piece) const {
    const size_t at = Offset(piece);
    return at < end_ && begin_ < at + piece.size();
  }

  // `piece`, a part of the connection string, as an error text may show it.
  std::string Raw(std::string_view piece) const {
    if (!Hides(piece)) return std::string(piece);
    const size_t at = Offset(piece);
    std::string out(piece.substr(0, begin_ > at ? begin_ - at : 0));
    out += kHidden;
    if (at + piece.size() > end_) out += piece.substr(end_ - at);
    return out;
  }

 private:
  size_t Offset(std::string_view piece) const {
    return static_cast<size_t>(piece.data() - dsn_.data());
  }

  std::string_view dsn_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a blank and "%XX" the byte XX; everything else stays as it is. The
// bad escape is quoted in the error unless `hide`.
std::pair<std::string, Error> PercentDecode(std::string_view text, bool hide) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        const std::string shown = hide ? Quote(kHidden) : Quote(text.substr(i, 3));
        return {std::string(), Error("invalid URL escape " + shown)};
      }
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return {std::move(out), Error()};
}

std::pair<Location, Error> LoadLocation(const std::string& name, bool hide) {
  if (name.empty() || name == "UTC") return {Location(), Error()};
  if (name == "Local") {
    if (Error err = CheckLocalZone()) return {Location(), err};
    return {Location::Local(), Error()};
  }
  try {
    const date::time_zone* zone = date::locate_zone(name);
    // Zone data is read on first use; reading it now turns an unreadable
    // file into this error instead of a failure while sending a value.
    zone->get_info(std::chrono::system_clock::now());
    return {zone, Error()};
  } catch (const std::exception&) {
    return {Location(), Error("unknown time zone " + (hide ? std::string(kHidden) : name))};
  }
}

Error ParseBoolParam(std::string_view value, const Shown& shown, bool& target) {
  std::optional<bool> parsed = ParseBool(value);
  if (!parsed) return Error("invalid bool value: " + shown.Raw(value));
  target = *parsed;
  return Error();
}

// The three duration messages with the value, and the unit taken from it, hidden.
Error HiddenDurationError(const Error& err) {
  const std::string hidden(kHidden);
  for (std::string_view head : {"time: invalid duration ", "time: missing unit in duration "}) {
    if (err.message().starts_with(head)) return Error(std::string(head) + hidden);
  }
  return Error("time: unknown unit " + hidden + " in duration " + hidden);
}

Error ParseDurationParam(std::string_view value, const Shown& shown,
                         std::chrono::nanoseconds& target) {
  auto [duration, err] = ParseDuration(value);
  if (err) return shown.Hides(value) ? HiddenDurationError(err) : err;
  target = duration;
  return Error();
}

Error ParseTls(std::string_view value, const Shown& shown, TlsMode& target) {
  if (std::optional<bool> on = ParseBool(value)) {
    target = *on ? TlsMode::kVerified : TlsMode::kOff;
    return Error();
  }
  static constexpr std::string_view kSkipVerify = "skip-verify";
  if (value.size() == kSkipVerify.size()) {
    bool same = true;
    for (size_t i = 0; i < value.size(); ++i) {
      char c = value[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = same && c == kSkipVerify[i];
    }
    if (same) {
      target = TlsMode::kUnverified;
      return Error();
    }
  }
  const bool hide = shown.Hides(value);
  auto [name, err] = PercentDecode(value, hide);
  if (err) return Error("invalid value for TLS config name: " + err.message());
  // The program registers no named TLS set-ups, so every name is unknown.
  return Error("invalid value / unknown config name: " + (hide ? std::string(kHidden) : name));
}

// A comma-separated list of host:port addresses, each with a port.
Error ParseClusterNodes(std::string_view value, const Shown& shown,
                        std::vector<std::string>& target) {
  auto [decoded, err] = PercentDecode(value, shown.Hides(value));
  if (err) return err;
  std::vector<std::string> nodes;
  std::string_view rest = decoded;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view node = rest.substr(0, comma);
    const size_t colon = node.rfind(':');
    if (colon == npos || colon == 0 || colon + 1 == node.size() ||
        node.find_first_not_of("0123456789", colon + 1) != npos) {
      return Error("invalid value for clusterNodes: " +
                   (shown.Hides(value) ? std::string(kHidden) : Quote(node)) + " is not host:port");
    }
    nodes.emplace_back(node);
    if (comma == npos) break;
    rest.remove_prefix(comma + 1);
  }
  target = std::move(nodes);
  return Error();
}

Error ParseParam(std::string_view name, std::string_view value, const Shown& shown,
                 ConnectionSettings& s) {
  if (name == "allowAllFiles") return ParseBoolParam(value, shown, s.allow_all_files);
  if (name == "allowCleartextPasswords") {
    return ParseBoolParam(value, shown, s.allow_cleartext_passwords);
  }
  if (name == "allowOldPasswords") return ParseBoolParam(value, shown, s.allow_old_passwords);
  if (name == "allowPublicKeyRetrieval") {
    return ParseBoolParam(value, shown, s.allow_public_key_retrieval);
  }
  if (name == "clientFoundRows") return ParseBoolParam(value, shown, s.client_found_rows);
  if (name == "columnsWithAlias") return ParseBoolParam(value, shown, s.columns_with_alias);
  if (name == "interpolateParams") return ParseBoolParam(value, shown, s.interpolate_params);
  if (name == "multiStatements") return ParseBoolParam(value, shown, s.multi_statements);
  if (name == "parseTime") return ParseBoolParam(value, shown, s.parse_time);
  if (name == "strict") return ParseBoolParam(value, shown, s.strict);
  if (name == "timeout") return ParseDurationParam(value, shown, s.dial_timeout);
  if (name == "readTimeout") return ParseDurationParam(value, shown, s.read_timeout);
  if (name == "writeTimeout") return ParseDurationParam(value, shown, s.write_timeout);
  if (name == "settleTimeout") return ParseDurationParam(value, shown, s.settle_timeout);
  if (name == "clusterNodes") return ParseClusterNodes(value, shown, s.cluster_nodes);
  if (name == "tls") return ParseTls(value, shown, s.tls);
  if (name == "compress") return Error("compression not implemented yet");
  if (name == "collation") {
    s.collation = std::string(value);
    return Error();
  }
  const bool hide = shown.Hides(value);
  if (name == "loc") {
    auto [zone_name, err] = PercentDecode(value, hide);
    if (err) return err;
    auto [zone, zone_err] = LoadLocation(zone_name, hide);
    if (zone_err) return zone_err;
    s.location = zone;
    return Error();
  }
  if (name == "serverPubKey") {
    auto [path, err] = PercentDecode(value, hide);
    if (err) return err;
    s.server_pub_key = std::move(path);
    return Error();
  }
  auto [decoded, err] = PercentDecode(value, hide);
  if (err) return err;
  s.session_variables[std::string(name)] = std::move(decoded);
  return Error();
}

Error ParseParams(std::string_view params, const Shown& shown, ConnectionSettings& s) {
  while (true) {
    const size_t amp = params.find('&');
    const std::string_view piece = params.substr(0, amp);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      if (Error err = ParseParam(piece.substr(0, eq), piece.substr(eq + 1), shown, s)) {
        return err;
      }
    }
    if (amp == std::string_view::npos) return Error();
    params.remove_prefix(amp + 1);
  }
}

std::pair<ConnectionSettings, Error> Fail(std::string message) {
  return {ConnectionSettings(), Error(std::move(message))};
}

// Positions of the credentials' first ":" and the "@" ending them, within the
// text before the last slash (npos when there is no "@" or no ":").
struct CredentialMarks {
  size_t at = std::string_view::npos;
  size_t colon = std::string_view::npos;
};

CredentialMarks FindCredentials(std::string_view left) {
  CredentialMarks marks;
  marks.at = left.rfind('@');
  if (marks.at != std::string_view::npos) {
    const size_t colon = left.substr(0, marks.at).find(':');
    marks.colon = colon;
  }
  return marks;
}

// Whether the text after the "@" at `at` starts with a network part a
// connection can use: nothing, or tcp, tcp4, tcp6 or unix, ended where the
// grammar ends a network name: before the last slash by a "(" or that slash;
// without one by a "(", the "?" or "&" of parameters, or the end. After the
// last slash that slash is lost with whatever it ended, so a known name ends
// there whatever follows it (parameters, a database). Anything else there may
// be the rest of a password.
bool NetworkFollows(std::string_view dsn, size_t at, size_t last_slash) {
  const std::string_view after = dsn.substr(at + 1);
  const auto known = [](std::string_view name) {
    return name == "tcp" || name == "tcp4" || name == "tcp6" || name == "unix";
  };
  if (last_slash != npos && last_slash < at) {
    return after.empty() || after.starts_with("tcp") || after.starts_with("unix");
  }
  const size_t end = last_slash != npos ? std::min(dsn.find('(', at + 1), last_slash)
                                        : dsn.find_first_of("(?&", at + 1);
  const std::string_view network = dsn.substr(at + 1, end == npos ? npos : end - at - 1);
  if (network.empty()) return end == npos || dsn[end] == '(' || end == last_slash;
  return known(network);
}

}  // namespace

PasswordPlace LocatePassword(std::string_view dsn) {
  PasswordPlace place;
  const size_t colon = dsn.find(':');
  const size_t open = dsn.find('(');
  const size_t slash = dsn.rfind('/');
  const size_t grammar_at = FindCredentials(slash == npos ? dsn : dsn.substr(0, slash)).at;
  // A ":" before the "@" that ends the credentials is the user name's end; so is
  // one before any address and before the last slash. Any other is an address's
  // or a parameter's.
  const bool before_at = grammar_at != npos && colon < grammar_at;
  const bool before_rest = (open == npos || colon < open) && (slash == npos || colon < slash);
  if (colon == npos || !(before_at || before_rest)) return place;
  place.found = true;
  place.colon = colon;
  place.end = dsn.size();
  const size_t last_at = dsn.rfind('@');
  for (size_t at : {last_at, grammar_at}) {
    if (at != npos && at > colon && NetworkFollows(dsn, at, slash)) {
      place.end = at;
      break;
    }
  }
  return place;
}

std::pair<ConnectionSettings, Error> ParseConnectionString(std::string_view dsn) {
  const PasswordPlace place = LocatePassword(dsn);
  const Shown shown(dsn, place);
  const size_t slash = dsn.rfind('/');
  // The password holds a "/" and the database part after the network is missing;
  // read as the grammar has it, the network would be taken from the password.
  if (place.found && slash != npos && place.end != dsn.size() && place.end > slash) {
    return Fail("invalid DSN: missing the slash separating the database name");
  }

  ConnectionSettings s;
  s.network.clear();
  s.address.clear();
  std::string_view network = dsn.substr(0, 0);  // as written, for the messages

  if (slash == npos) {
    if (!dsn.empty()) return Fail("invalid DSN: missing the slash separating the database name");
  } else {
    const std::string_view left = dsn.substr(0, slash);
    std::string_view network_part = left;
    const CredentialMarks marks = FindCredentials(left);
    if (marks.at != npos) {
      const std::string_view credentials = left.substr(0, marks.at);
      s.user = std::string(credentials.substr(0, marks.colon));
      if (marks.colon != npos) {
        s.password = std::string(credentials.substr(marks.colon + 1));
      }
      network_part = left.substr(marks.at + 1);
    }

    const size_t open = network_part.find('(');
    if (open == npos) {
      network = network_part;
    } else {
      const std::string_view after_open = network_part.substr(open + 1);
      if (after_open.empty() || after_open.back() != ')') {
        if (after_open.find(')') != npos) {
          return Fail("invalid DSN: did you forget to escape a param value?");
        }
        return Fail("invalid DSN: network address not terminated (missing closing brace)");
      }
      network = network_part.substr(0, open);
      s.address = std::string(after_open.substr(0, after_open.size() - 1));
    }
    s.network = std::string(network);

    std::string_view right = dsn.substr(slash + 1);
    const size_t question = right.find('?');
    if (question != npos) {
      if (Error err = ParseParams(right.substr(question + 1), shown, s)) {
        return {ConnectionSettings(), err};
      }
      right = right.substr(0, question);
    }
    s.database = std::string(right);
  }

  if (s.interpolate_params && IsUnsafeCollation(s.collation)) {
    return Fail("invalid DSN: interpolateParams can not be used with unsafe collations");
  }
  if (s.network.empty()) s.network = "tcp";
  if (s.address.empty()) {
    if (s.network == "tcp") {
      s.address = "127.0.0.1:3306";
    } else if (s.network == "unix") {
      s.address = "/tmp/mysql.sock";
    } else {
      return Fail("default addr for network '" + shown.Raw(network) + "' unknown");
    }
  }
  // No "@" with a usable network after it ends the password, so the network
  // read here holds part of it, or the ":" before it: it cannot be dialled,
  // and a dial error would quote it.
  if (place.found && place.end == dsn.size()) {
    return Fail("invalid DSN: unknown network " + shown.Raw(network));
  }
  return {std::move(s), Error()};
}

std::string RedactPassword(std::string_view dsn) {
  const PasswordPlace place = LocatePassword(dsn);
  if (!place.found) return std::string(dsn);
  std::string out(dsn.substr(0, place.colon));
  out += dsn.substr(place.end);
  return out;
}

}  // namespace db
