// A reading whose insert lost its answer is settled before the caller is
// answered, so that the reply says what the table holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "db/database.hpp"

enum class Settled {
  kStored,   // the row is there: the call succeeded after all
  kAbsent,   // the row is not there and never will be: a definite failure
  kUnknown,  // nobody could tell within settleTimeout: the caller must be told
};

// The decision: what the probe's row count and error say of the reading.
Settled JudgeSettle(uint64_t rows, const db::Error& settle_err);

// Finds out, through `database`, whether the insert of this reading (the four
// values it sent) is stored, and prints what the operator needs: nothing but a
// line when it is stored, the insert's error when it is not, and that error and
// a line with the reading's values when the outcome stays unknown.
Settled SettleLostReading(db::Database& database, const db::Error& lost,
                          std::chrono::system_clock::time_point now, const std::string& tag,
                          double temp);
