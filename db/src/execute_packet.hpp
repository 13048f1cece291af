// Encoding of COM_STMT_EXECUTE and of date-time arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/value.hpp"
#include "packet_builder.hpp"

namespace date {
class time_zone;
}

namespace db {

// Appends the execute command to `out` (which holds no payload yet): statement
// id, flags 0, iteration count 1, NULL bitmap, new-parameters-bound 1, types and
// values. A text or byte array too long to fit beside the arguments that follow
// it within `packet_limit` gets only its type; its index is added to `long_args`
// and the caller sends it as long data first.
void EncodeExecute(PacketBuilder& out, uint32_t stmt_id, std::span<const Value> args,
                   size_t packet_limit, const date::time_zone* loc,
                   std::vector<uint16_t>* long_args);

// "YYYY-MM-DD HH:MM:SS[.ffffff]" in `loc` (nullptr: UTC), trailing zeros of the
// fraction removed and no fraction when it is zero; the zero time is "0000-00-00".
std::string FormatDateTime(DateTime t, const date::time_zone* loc);

}  // namespace db
