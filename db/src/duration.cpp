/*
 * Parses a duration text into signed nanoseconds. The sign is taken off first, then the loop reads
 * one number and unit at a time and adds its nanoseconds to an unsigned total held at or below
 * 2^63. The sign is applied only at the end, because the negative side reaches one value further
 * than the positive.
 */
#include "duration.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace db {
namespace {

constexpr uint64_t kNanosPerMicro = 1000;
constexpr uint64_t kNanosPerMilli = 1000 * kNanosPerMicro;
constexpr uint64_t kNanosPerSecond = 1000 * kNanosPerMilli;
constexpr uint64_t kNanosPerMinute = 60 * kNanosPerSecond;
constexpr uint64_t kNanosPerHour = 60 * kNanosPerMinute;

// Magnitude of the most negative result; positive results stay one below it.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Returns 0 for an unknown unit; the caller must test for it before dividing by the result.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // "us", U+00B5 MICRO SIGN + "s", U+03BC GREEK SMALL LETTER MU + "s".
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return kNanosPerMicro;
  if (unit == "ms") return kNanosPerMilli;
  if (unit == "s") return kNanosPerSecond;
  if (unit == "m") return kNanosPerMinute;
  if (unit == "h") return kNanosPerHour;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::pair<std::chrono::nanoseconds, Error> Invalid(std::string_view text) {
  return {std::chrono::nanoseconds{0}, Error("time: invalid duration " + std::string(text))};
}

}  // namespace

std::pair<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // The sign is gone by now, so "-0" and "+0" pass too, while "00" enters the loop and fails for
  // want of a unit.
  if (rest == "0") return {std::chrono::nanoseconds{0}, Error()};
  if (rest.empty()) return Invalid(text);

  uint64_t total = 0;
  while (!rest.empty()) {
    if (!IsDigit(rest.front()) && rest.front() != '.') return Invalid(text);

    uint64_t whole = 0;
    size_t i = 0;
    for (; i < rest.size() && IsDigit(rest[i]); ++i) {
      // Keeps whole * 10 within 2^63, so adding a digit cannot wrap; the check below catches the
      // last digit. After 922337203685477580, an 8 lands exactly on the limit and a 9 is refused.
      if (whole > kMaxMagnitude / 10) return Invalid(text);
      whole = whole * 10 + static_cast<uint64_t>(rest[i] - '0');
      if (whole > kMaxMagnitude) return Invalid(text);
    }
    const bool has_whole = i > 0;
    rest.remove_prefix(i);

    // Digits of the fraction beyond what 63 bits hold are read and dropped.
    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!rest.empty() && rest.front() == '.') {
      rest.remove_prefix(1);
      bool saturated = false;
      for (i = 0; i < rest.size() && IsDigit(rest[i]); ++i) {
        // Dropped digits still advance i, so they are removed from the text, but they leave scale
        // alone: fraction / scale stays right.
        if (saturated) continue;
        if (fraction > (kMaxMagnitude - 1) / 10) {
          saturated = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<uint64_t>(rest[i] - '0');
        scale *= 10;
      }
      has_fraction = i > 0;
      rest.remove_prefix(i);
    }
    if (!has_whole && !has_fraction) return Invalid(text);

    // The unit runs to the next digit or dot, so "1m30s" yields "m" first, and "1h-5m" fails on
    // the unit "h-".
    for (i = 0; i < rest.size() && !IsDigit(rest[i]) && rest[i] != '.'; ++i) {
    }
    if (i == 0)
      return {std::chrono::nanoseconds{0},
              Error("time: missing unit in duration " + std::string(text))};
    const std::string_view unit = rest.substr(0, i);
    rest.remove_prefix(i);
    const uint64_t unit_nanos = UnitNanos(unit);
    if (unit_nanos == 0) {
      return {std::chrono::nanoseconds{0}, Error("time: unknown unit " + std::string(unit) +
                                                 " in duration " + std::string(text))};
    }

    if (whole > kMaxMagnitude / unit_nanos) return Invalid(text);
    uint64_t value = whole * unit_nanos;
    // For "1.5h", fraction 5 and scale 10 add 1,800,000,000,000 ns, half an hour. The cast cuts
    // off parts of a nanosecond, so "0.5ns" is zero.
    if (fraction > 0) {
      // fraction / scale < 1, so this adds less than one unit (at most an hour).
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit_nanos) / scale));
      if (value > kMaxMagnitude) return Invalid(text);
    }
    // Compared by subtraction, which cannot go below zero because total never exceeds the limit.
    if (value > kMaxMagnitude - total) return Invalid(text);
    total += value;
  }

  if (negative) {
    // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
    if (total == kMaxMagnitude) {
      return {std::chrono::nanoseconds{std::numeric_limits<int64_t>::min()}, Error()};
    }
    return {std::chrono::nanoseconds{-static_cast<int64_t>(total)}, Error()};
  }
  if (total > kMaxMagnitude - 1) return Invalid(text);
  return {std::chrono::nanoseconds{static_cast<int64_t>(total)}, Error()};
}

}  // namespace db
