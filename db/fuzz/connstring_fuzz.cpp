// Connection strings as an operator could type them: parsing and the redacted
// form must never crash, and the redacted form must never contain the password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db/connection_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view dsn(reinterpret_cast<const char*>(data), size);
  auto [settings, err] = db::ParseConnectionString(dsn);
  std::string shown = db::RedactPassword(dsn);
  // A password that parsed must not survive redaction. Short ones can occur
  // elsewhere in the text by chance, so only distinctive ones are checked.
  if (!err && settings.password.size() >= 8 && shown.find(settings.password) != std::string::npos &&
      dsn.find(settings.password) == dsn.rfind(settings.password)) {
    std::abort();
  }
  (void)db::CollationId(settings.collation);
  return 0;
}
