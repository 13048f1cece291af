// A reading whose insert lost its answer is settled before the caller is
// answered, so that the reply says what the table holds.
#pragma once

#include <chrono>
#include <string>

#include "db/error.hpp"

// Finds out, through M_db, whether the insert of this reading (the four values
// it sent) is stored, and prints what the operator needs: nothing but a line
// when it is stored (0), the insert's error when it is not (-1), and that error
// and a line with the reading's values when the outcome stays unknown (-1).
int SettleLostReading(const db::Error& lost, std::chrono::system_clock::time_point now,
                      const std::string& tag, double temp);
