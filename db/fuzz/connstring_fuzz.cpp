// Connection strings as an operator could type them: parsing and the redacted
// form must never crash; what is hidden is exactly the password of a text that
// parses; and neither the redacted form nor an error text shows the bytes of
// the password's place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collations.hpp"
#include "db/connection_settings.hpp"

namespace {

// The fixed parts of the parse errors, which a hidden text may match by chance.
constexpr std::string_view kFixedTexts[] = {
    "invalid DSN: missing the slash separating the database name",
    "invalid DSN: network address not terminated (missing closing brace)",
    "invalid DSN: did you forget to escape a param value?",
    "invalid DSN: interpolateParams can not be used with unsafe collations",
    "invalid DSN: unknown network ***",
    "default addr for network '***' unknown",
    "compression not implemented yet",
    "invalid bool value: ***",
    "invalid value for TLS config name: invalid URL escape \"***\"",
    "invalid value / unknown config name: ***",
    "unknown time zone ***",
    "time: invalid duration ***",
    "time: missing unit in duration ***",
    "time: unknown unit *** in duration ***",
};

// Whether `text` shows `secret`. Short ones can occur elsewhere by chance, so
// only distinctive ones are looked for: held once by the connection string and by
// no fixed text, and sharing no run of four bytes with the text around the
// password. Otherwise messages that quote that text may spell the password with
// nothing leaked (user "@" before "@/x" spells a password "@@/x"; a bad duration
// is quoted in a message that a password may copy byte for byte).
bool Shows(std::string_view text, std::string_view secret, std::string_view dsn,
           const db::PasswordPlace& place) {
  if (secret.size() < 8 || dsn.find(secret) != dsn.rfind(secret)) return false;
  const std::string around =
      std::string(dsn.substr(0, place.colon)) + std::string(dsn.substr(place.end));
  for (size_t at = 0; at + 4 <= secret.size(); ++at) {
    if (around.find(secret.substr(at, 4)) != std::string::npos) return false;
  }
  for (std::string_view fixed : kFixedTexts) {
    if (fixed.find(secret) != std::string_view::npos) return false;
  }
  return text.find(secret) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view dsn(reinterpret_cast<const char*>(data), size);
  auto [settings, err] = db::ParseConnectionString(dsn);
  const std::string shown = db::RedactPassword(dsn);
  const db::PasswordPlace place = db::LocatePassword(dsn);
  const std::string_view hidden =
      place.found ? dsn.substr(place.colon + 1, place.end - place.colon - 1) : std::string_view();

  if (place.found && (place.colon >= place.end || place.end > dsn.size())) std::abort();
  if (!err && settings.password != hidden) std::abort();
  if (Shows(shown, hidden, dsn, place)) std::abort();
  if (err && Shows(err.message(), hidden, dsn, place)) std::abort();
  (void)db::CollationId(settings.collation);
  return 0;
}
