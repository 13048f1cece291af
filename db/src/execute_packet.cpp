#include "execute_packet.hpp"

#include <date/tz.h>

#include <bit>
#include <cstdio>
#include <ctime>

#include "protocol.hpp"

namespace db {

namespace {

// Clock time of the process's zone, as a count since its local epoch; the UTC
// count when the C library cannot say.
std::chrono::microseconds ProcessClock(DateTime t) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(t);
  const std::time_t secs = static_cast<std::time_t>(whole.time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return t.time_since_epoch();
  const sys_days day = year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday;
  return (day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec}).time_since_epoch() +
         (t - whole);
}

}  // namespace

std::string FormatDateTime(DateTime t, const Location& loc) {
  using namespace std::chrono;
  if (t == kZeroTime) return "0000-00-00";
  // Clock time in the zone, as a count since the zone's local epoch.
  microseconds local = t.time_since_epoch();
  if (loc.local) {
    local = ProcessClock(t);
  } else if (loc.zone) {
    try {
      local = loc.zone->to_local(t).time_since_epoch();
    } catch (...) {
      // A zone without rules for this instant: the instant is written in UTC.
    }
  }
  const sys_days day = floor<days>(sys_time<microseconds>(local));
  const year_month_day ymd(day);
  const microseconds in_day = local - day.time_since_epoch();
  const auto secs = duration_cast<seconds>(in_day).count();
  const auto micros = (in_day % seconds(1)).count();

  char text[48];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<long long>(secs / 3600),
                        static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  std::string out(text, static_cast<size_t>(n));
  if (micros != 0) {
    char frac[24];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  return out;
}

void EncodeExecute(PacketBuilder& out, uint32_t stmt_id, std::span<const Value> args,
                   size_t packet_limit, const Location& loc, std::vector<uint16_t>* long_args) {
  out.U8(protocol::kComStmtExecute);
  out.U32(stmt_id);
  out.U8(0);  // no cursor
  out.U32(1);
  const size_t n = args.size();
  if (n == 0) return;

  std::string& buf = out.buffer();
  const size_t bitmap = buf.size();
  out.Zeros((n + 7) / 8);
  out.U8(1);  // types follow with every execution
  const size_t types = buf.size();
  out.Zeros(2 * n);

  for (size_t i = 0; i < n; ++i) {
    const Value& v = args[i];
    uint8_t type = protocol::kTypeNull;
    switch (v.kind()) {
      case Value::Kind::kNull:
        buf[bitmap + i / 8] = static_cast<char>(buf[bitmap + i / 8] | (1 << (i % 8)));
        break;
      case Value::Kind::kInt64:
        type = protocol::kTypeLongLong;
        out.U64(static_cast<uint64_t>(v.int64()));
        break;
      case Value::Kind::kDouble:
        type = protocol::kTypeDouble;
        out.U64(std::bit_cast<uint64_t>(v.float64()));
        break;
      case Value::Kind::kBool:
        type = protocol::kTypeTiny;
        out.U8(v.boolean() ? 1 : 0);
        break;
      case Value::Kind::kBytes:
      case Value::Kind::kText: {
        type = protocol::kTypeString;
        // What the packet can still take, keeping 64 bytes for each later argument.
        const long long room = static_cast<long long>(packet_limit) -
                               static_cast<long long>(buf.size()) -
                               64 * static_cast<long long>(n - 1 - i);
        if (static_cast<long long>(v.bytes().size()) >= room) {
          long_args->push_back(static_cast<uint16_t>(i));
        } else {
          out.LenencString(v.bytes());
        }
        break;
      }
      case Value::Kind::kDateTime:
        type = protocol::kTypeString;
        out.LenencString(FormatDateTime(v.date_time(), loc));
        break;
    }
    buf[types + 2 * i] = static_cast<char>(type);
  }
}

}  // namespace db
