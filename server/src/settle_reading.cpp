/*
 * Finds out whether an insert that got no answer left its row, by probing the table for the four
 * values it sent. SettleLostReading runs the probe through the database, JudgeSettle turns the row
 * count and the error into a verdict, and the verdict picks the journal lines to print and the
 * metrics to raise. The same verdict then goes back to the caller.
 */
#include "settle_reading.hpp"

#include <time.h>

#include <cstdio>

#include "db/value.hpp"
#include "journal.hpp"
#include "metrics.hpp"
#include "posix/escape_controls.hpp"

namespace {

// Every value the insert sent, compared as the server compares them.
constexpr const char* kProbe =
    "SELECT 1 FROM heatrec WHERE reading_time = ? AND stored_time = ? AND tag = ? "
    "AND temperature = ?";

// The instant as the database received it, to the microsecond, in UTC.
std::string UtcText(std::chrono::system_clock::time_point at) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch());
  // Rounding down keeps the remainder between 0 and 999999 even before 1970: -1 us gives second -1
  // and .999999, where truncation would leave a negative fraction.
  const auto secs = std::chrono::floor<std::chrono::seconds>(us);
  const time_t t = static_cast<time_t>(secs.count());
  tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06lld UTC", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>((us - secs).count()));
  return text;
}

}  // namespace

// The error is looked at first, since a count of 0 that comes with an error does not show the row
// missing.
Settled JudgeSettle(uint64_t rows, const db::Error& settle_err) {
  if (settle_err) return Settled::kUnknown;
  return rows > 0 ? Settled::kStored : Settled::kAbsent;
}

Settled SettleLostReading(db::Database& database, const db::Error& lost,
                          std::chrono::system_clock::time_point now, const std::string& tag,
                          double temp) {
  // Bound by position, so the order must follow the placeholders of kProbe; `now` serves for both
  // reading_time and stored_time.
  const db::Value args[] = {now, now, tag, temp};
  auto [rows, err] = database.Settle(lost, kProbe, args);
  const Settled settled = JudgeSettle(rows, err);
  if (settled == Settled::kStored) {
    std::printf("%sAnswer lost, reading stored: tag = %s, time = %s\n",
                journal::Prefix(journal::Priority::kWarning), posix::EscapeControls(tag).c_str(),
                UtcText(now).c_str());
    metrics::SettledAs(metrics::Settled::kStored);
    return settled;
  }
  // Absent and unknown both print the insert's own error and count as a failure; a stored reading
  // has returned above.
  std::printf("%s%s\n", journal::Prefix(journal::Priority::kErr),
              posix::EscapeControls(lost.message()).c_str());
  if (settled == Settled::kUnknown) {
    std::printf("%sOutcome unknown, reconcile: tag = %s, fmt = %f, time = %s (%s)\n",
                journal::Prefix(journal::Priority::kErr), posix::EscapeControls(tag).c_str(), temp,
                UtcText(now).c_str(), posix::EscapeControls(err.message()).c_str());
    metrics::SettledAs(metrics::Settled::kUnknown);
    metrics::Failed(metrics::Failure::kUnknown);
  } else {
    metrics::SettledAs(metrics::Settled::kAbsent);
    metrics::Failed(metrics::Failure::kNotStoredLost);
  }
  return settled;
}
