#include "db/connection_settings.hpp"

#include <date/tz.h>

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

Error BoolError(std::string_view value) {
  return Error("invalid bool value: " + std::string(value));
}

// Double-quoted, with every byte outside printable ASCII written as an escape:
// the text has no known character set, so nothing else can be trusted to show.
std::string Quote(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a blank and "%XX" the byte XX; everything else stays as it is.
std::pair<std::string, Error> PercentDecode(std::string_view text) {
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
        return {std::string(), Error("invalid URL escape " + Quote(text.substr(i, 3)))};
      }
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return {std::move(out), Error()};
}

std::pair<Location, Error> LoadLocation(const std::string& name) {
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
    return {Location(), Error("unknown time zone " + name)};
  }
}

Error ParseBoolParam(std::string_view value, bool& target) {
  std::optional<bool> parsed = ParseBool(value);
  if (!parsed) return BoolError(value);
  target = *parsed;
  return Error();
}

Error ParseDurationParam(std::string_view value, std::chrono::nanoseconds& target) {
  auto [duration, err] = ParseDuration(value);
  if (err) return err;
  target = duration;
  return Error();
}

Error ParseTls(std::string_view value, TlsMode& target) {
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
  auto [name, err] = PercentDecode(value);
  if (err) return Error("invalid value for TLS config name: " + err.message());
  // The program registers no named TLS set-ups, so every name is unknown.
  return Error("invalid value / unknown config name: " + name);
}

Error ParseParam(std::string_view name, std::string_view value, ConnectionSettings& s) {
  if (name == "allowAllFiles") return ParseBoolParam(value, s.allow_all_files);
  if (name == "allowCleartextPasswords") return ParseBoolParam(value, s.allow_cleartext_passwords);
  if (name == "allowOldPasswords") return ParseBoolParam(value, s.allow_old_passwords);
  if (name == "clientFoundRows") return ParseBoolParam(value, s.client_found_rows);
  if (name == "columnsWithAlias") return ParseBoolParam(value, s.columns_with_alias);
  if (name == "interpolateParams") return ParseBoolParam(value, s.interpolate_params);
  if (name == "multiStatements") return ParseBoolParam(value, s.multi_statements);
  if (name == "parseTime") return ParseBoolParam(value, s.parse_time);
  if (name == "strict") return ParseBoolParam(value, s.strict);
  if (name == "timeout") return ParseDurationParam(value, s.dial_timeout);
  if (name == "readTimeout") return ParseDurationParam(value, s.read_timeout);
  if (name == "writeTimeout") return ParseDurationParam(value, s.write_timeout);
  if (name == "tls") return ParseTls(value, s.tls);
  if (name == "compress") return Error("compression not implemented yet");
  if (name == "collation") {
    s.collation = std::string(value);
    return Error();
  }
  if (name == "loc") {
    auto [zone_name, err] = PercentDecode(value);
    if (err) return err;
    auto [zone, zone_err] = LoadLocation(zone_name);
    if (zone_err) return zone_err;
    s.location = zone;
    return Error();
  }
  auto [decoded, err] = PercentDecode(value);
  if (err) return err;
  s.session_variables[std::string(name)] = std::move(decoded);
  return Error();
}

Error ParseParams(std::string_view params, ConnectionSettings& s) {
  while (true) {
    const size_t amp = params.find('&');
    const std::string_view piece = params.substr(0, amp);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      if (Error err = ParseParam(piece.substr(0, eq), piece.substr(eq + 1), s)) return err;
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

}  // namespace

std::pair<ConnectionSettings, Error> ParseConnectionString(std::string_view dsn) {
  ConnectionSettings s;
  s.network.clear();
  s.address.clear();

  const size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    if (!dsn.empty()) return Fail("invalid DSN: missing the slash separating the database name");
  } else {
    const std::string_view left = dsn.substr(0, slash);
    std::string_view network_part = left;
    const CredentialMarks marks = FindCredentials(left);
    if (marks.at != std::string_view::npos) {
      const std::string_view credentials = left.substr(0, marks.at);
      s.user = std::string(credentials.substr(0, marks.colon));
      if (marks.colon != std::string_view::npos) {
        s.password = std::string(credentials.substr(marks.colon + 1));
      }
      network_part = left.substr(marks.at + 1);
    }

    const size_t open = network_part.find('(');
    if (open == std::string_view::npos) {
      s.network = std::string(network_part);
    } else {
      const std::string_view after_open = network_part.substr(open + 1);
      if (after_open.empty() || after_open.back() != ')') {
        if (after_open.find(')') != std::string_view::npos) {
          return Fail("invalid DSN: did you forget to escape a param value?");
        }
        return Fail("invalid DSN: network address not terminated (missing closing brace)");
      }
      s.network = std::string(network_part.substr(0, open));
      s.address = std::string(after_open.substr(0, after_open.size() - 1));
    }

    std::string_view right = dsn.substr(slash + 1);
    const size_t question = right.find('?');
    if (question != std::string_view::npos) {
      if (Error err = ParseParams(right.substr(question + 1), s)) {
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
      return Fail("default addr for network '" + s.network + "' unknown");
    }
  }
  return {std::move(s), Error()};
}

std::string RedactPassword(std::string_view dsn) {
  // Read the credentials as the parser does. A text without any slash does not
  // parse; the whole of it is then searched so that no password shows either.
  const size_t slash = dsn.rfind('/');
  const std::string_view left = slash == std::string_view::npos ? dsn : dsn.substr(0, slash);
  const CredentialMarks marks = FindCredentials(left);
  if (marks.at == std::string_view::npos || marks.colon == std::string_view::npos) {
    return std::string(dsn);
  }
  std::string out(dsn.substr(0, marks.colon));
  out += dsn.substr(marks.at);
  return out;
}

}  // namespace db
