// Encoding of COM_STMT_EXECUTE and of date-time arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/connection_settings.hpp"
#include "db/value.hpp"
#include "packet_builder.hpp"

namespace db {

// Appends the execute command to `out` (which holds no payload yet): statement
// id, flags 0, iteration count 1, NULL bitmap, new-parameters-bound 1, types and
// values. A text or byte array too long to fit beside the arguments that follow
// it within `packet_limit` gets only its type; its index is added to `long_args`
// and the caller sends it as long data first.
void EncodeExecute(PacketBuilder& out, uint32_t stmt_id, std::span<const Value> args,
                   size_t packet_limit, const Location& loc, std::vector<uint16_t>* long_args);

// "YYYY-MM-DD HH:MM:SS[.ffffff]" in `loc`, trailing zeros of the fraction
// removed and no fraction when it is zero; the zero time is "0000-00-00". The
// process's zone is the clock time localtime_r gives.
std::string FormatDateTime(DateTime t, const Location& loc);

}  // namespace db
