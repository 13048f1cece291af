// The collation table: names and the one-byte ids the handshake carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db {

struct Collation {
  std::string name;
  uint8_t id;
};

// Every known collation, sorted by name. Built once, read-only afterwards.
const std::vector<Collation>& Collations();

// The collation id sent in the handshake, or nullopt when the name is unknown.
std::optional<uint8_t> CollationId(std::string_view name);

// True for the collations whose multi-byte characters can hold the byte of a
// backslash or quote, which makes client-side escaping of arguments unsafe.
bool IsUnsafeCollation(std::string_view name);

}  // namespace db
