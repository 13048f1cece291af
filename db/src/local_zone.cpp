#include "local_zone.hpp"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>

namespace db {
namespace {

bool IsTzFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == "TZif";
}

// The zone file the C library tries first for a TZ value (its ":" removed).
std::string ZoneFilePath(std::string_view tz) {
  if (tz.starts_with('/')) return std::string(tz);
  const char* dir = std::getenv("TZDIR");
  std::string path = dir && *dir ? dir : "/usr/share/zoneinfo";
  path += '/';
  path += tz;
  return path;
}

// A reader of the POSIX TZ rule syntax:
//   std offset [dst [offset] [,start[/time],end[/time]]]
class PosixRule {
 public:
  explicit PosixRule(std::string_view text) : text_(text) {}

  bool Valid() {
    if (!Name() || !Offset(24)) return false;
    if (Done()) return true;
    if (!Name()) return false;
    if (!Done() && Peek() != ',' && !Offset(24)) return false;
    if (Done()) return true;
    return Take(',') && Date() && Time() && Take(',') && Date() && Time() && Done();
  }

 private:
  bool Done() const { return at_ == text_.size(); }
  char Peek() const { return Done() ? '\0' : text_[at_]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++at_;
    return true;
  }

  // Up to `digits` decimal digits (at least one), at most `max`.
  bool Number(int digits, int max, int* value = nullptr) {
    int n = 0, got = 0;
    while (got < digits && std::isdigit(static_cast<unsigned char>(Peek()))) {
      n = n * 10 + (text_[at_++] - '0');
      ++got;
    }
    if (value) *value = n;
    return got > 0 && n <= max;
  }

  // Three or more letters, or "<" three or more letters, digits, "+" or "-" ">".
  bool Name() {
    const size_t from = at_;
    if (Take('<')) {
      while (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '+' || Peek() == '-') {
        ++at_;
      }
      return at_ - from - 1 >= 3 && Take('>');
    }
    while (std::isalpha(static_cast<unsigned char>(Peek()))) ++at_;
    return at_ - from >= 3;
  }

  // [+-]hh[:mm[:ss]]
  bool Offset(int max_hours) {
    if (!Take('+')) Take('-');
    if (!Number(3, max_hours)) return false;
    for (int i = 0; i < 2 && Take(':'); ++i) {
      if (!Number(2, 59)) return false;
    }
    return true;
  }

  // Jn (1 to 365), n (0 to 365) or Mm.w.d
  bool Date() {
    if (Take('J')) {
      int day = 0;
      return Number(3, 365, &day) && day >= 1;
    }
    if (Take('M')) {
      int month = 0, week = 0;
      return Number(2, 12, &month) && month >= 1 && Take('.') && Number(1, 5, &week) && week >= 1 &&
             Take('.') && Number(1, 6);
    }
    return Number(3, 365);
  }

  // An optional "/" and a time of day, which may lie outside the day.
  bool Time() { return !Take('/') || Offset(167); }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

Error CheckLocalZone() {
  ::tzset();
  const char* value = std::getenv("TZ");
  if (value == nullptr) return Error();
  std::string_view tz = value;
  if (tz.starts_with(':')) tz.remove_prefix(1);
  if (tz.empty() || IsTzFile(ZoneFilePath(tz)) || PosixRule(tz).Valid()) return Error();
  return Error(std::string("unknown time zone ") + value);
}

}  // namespace db
