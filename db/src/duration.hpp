// Duration texts such as "30s", "1m30s", "1.5h", "-500ms" or "0".
#pragma once

#include <chrono>
#include <string_view>
#include <utility>

#include "db/error.hpp"

namespace db {

// A sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, μs, ms, s, m, h), the whole optionally signed; "0" alone is zero.
// The result must fit in signed 64-bit nanoseconds. On failure the duration is
// zero and the error is one of "time: invalid duration <text>",
// "time: missing unit in duration <text>" or
// "time: unknown unit <unit> in duration <text>".
std::pair<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text);

}  // namespace db
