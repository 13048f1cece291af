#include "execute_packet.hpp"

#include <date/tz.h>

#include <bit>
#include <cstdio>
#include <cstring>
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

// Room for the longest text, a year of six digits and a sign included.
constexpr size_t kDateTimeRoom = 48;

void TwoDigits(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Writes the text of FormatDateTime into `text`; its length. Digits are
// placed by hand: this runs for every date-time of every execute, and a
// formatted print costs many times more.
size_t WriteDateTime(DateTime t, const Location& loc, char (&text)[kDateTimeRoom]) {
  using namespace std::chrono;
  if (t == kZeroTime) {
    std::memcpy(text, "0000-00-00", 10);
    return 10;
  }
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
  const auto secs = static_cast<unsigned>(duration_cast<seconds>(in_day).count());
  const auto micros = static_cast<unsigned>((in_day % seconds(1)).count());
  const int y = static_cast<int>(ymd.year());
  size_t n = 19;
  if (y >= 0 && y <= 9999) {
    TwoDigits(text, static_cast<unsigned>(y) / 100);
    TwoDigits(text + 2, static_cast<unsigned>(y) % 100);
    text[4] = '-';
    TwoDigits(text + 5, static_cast<unsigned>(ymd.month()));
    text[7] = '-';
    TwoDigits(text + 8, static_cast<unsigned>(ymd.day()));
    text[10] = ' ';
    TwoDigits(text + 11, secs / 3600);
    text[13] = ':';
    TwoDigits(text + 14, secs / 60 % 60);
    text[16] = ':';
    TwoDigits(text + 17, secs % 60);
  } else {
    // Years of other widths, as the %04d of a print writes them.
    n = static_cast<size_t>(std::snprintf(
        text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u", y, static_cast<unsigned>(ymd.month()),
        static_cast<unsigned>(ymd.day()), secs / 3600, secs / 60 % 60, secs % 60));
  }
  if (micros != 0) {
    text[n++] = '.';
    unsigned rest = micros;
    for (int i = 5; i >= 0; --i) {
      text[n + static_cast<size_t>(i)] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    n += 6;
    while (text[n - 1] == '0') --n;
  }
  return n;
}

}  // namespace

std::string FormatDateTime(DateTime t, const Location& loc) {
  char text[kDateTimeRoom];
  return std::string(text, WriteDateTime(t, loc, text));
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
      case Value::Kind::kDateTime: {
        type = protocol::kTypeString;
        char text[kDateTimeRoom];
        out.LenencString(std::string_view(text, WriteDateTime(v.date_time(), loc, text)));
        break;
      }
    }
    buf[types + 2 * i] = static_cast<char>(type);
  }
}

}  // namespace db
