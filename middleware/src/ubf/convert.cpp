// Conversions between field types. Numbers are cast among each other (a char is
// its byte value) with every narrowing checked, so no cast is ever out of range;
// numbers become decimal text; text becomes a number only when it parses whole.
// A char meets text and carray as a single byte.
#include "convert.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "buffer.hpp"

namespace kvt::ubf {
namespace {

template <typename T>
T LoadAs(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void StoreAs(std::string* out, T v) {
  out->assign(reinterpret_cast<const char*>(&v), sizeof v);
}

bool IsText(int type) { return type == BFLD_STRING || type == BFLD_CARRAY; }

// The payload of a NaN, or 0 for the default quiet NaN that plain "nan" means.
template <typename Bits, int kMantissaBits>
Bits NanPayload(Bits bits) {
  const Bits mantissa = bits & ((Bits{1} << kMantissaBits) - 1);
  // A NaN's mantissa is never 0, so 0 is free to mean "no payload to print". For a float the
  // default has only bit 22 set, 0x400000.
  return mantissa == (Bits{1} << (kMantissaBits - 1)) ? 0 : mantissa;
}

template <typename F, typename Bits, int kMantissaBits>
std::string FormatFloating(F f) {
  char buf[64];
  if (std::isnan(f)) {
    Bits bits;
    std::memcpy(&bits, &f, sizeof bits);
    // The sign is read from its bit, since a NaN compares false with everything.
    std::string s = std::signbit(f) ? "-nan" : "nan";
    if (Bits payload = NanPayload<Bits, kMantissaBits>(bits)) {
      auto r = std::to_chars(buf, buf + sizeof buf, payload, 16);
      s += "(0x" + std::string(buf, r.ptr) + ")";
    }
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

// "nan", "-nan", "nan(0xPAYLOAD)": the NaN forms FormatFloating writes.
template <typename F, typename Bits, int kExpBits, int kMantissaBits>
bool ParseNan(std::string_view s, F* out) {
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  if (s.substr(0, 3) != "nan") return false;
  s.remove_prefix(3);
  Bits payload = Bits{1} << (kMantissaBits - 1);
  if (!s.empty()) {
    // The shortest form is "(0x1)", 5 characters; dropping 4 of them below leaves the digit.
    if (s.size() < 5 || s.substr(0, 3) != "(0x" || s.back() != ')') return false;
    s = s.substr(3, s.size() - 4);
    auto r = std::from_chars(s.data(), s.data() + s.size(), payload, 16);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    // A zero mantissa would encode an infinity, and a larger payload would spill into the exponent
    // bits.
    if (payload == 0 || payload >= (Bits{1} << kMantissaBits)) return false;
  }
  // An exponent of all ones marks a NaN; the sign bit sits just above it.
  Bits bits = (((Bits{1} << kExpBits) - 1) << kMantissaBits) | payload;
  if (neg) bits |= Bits{1} << (kExpBits + kMantissaBits);
  std::memcpy(out, &bits, sizeof bits);
  return true;
}

template <typename F>
bool ParseFinite(std::string_view s, F* out) {
  if (s.empty()) return false;
  // Also reads "inf" and "-inf", so infinities survive the trip through text. Leading spaces and
  // "+" are refused, as is a number out of range such as "1e999".
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Whether d lies in [lo, hi): the only doubles a cast may turn into the target.
bool InRange(double d, double lo, double hi) { return d >= lo && d < hi; }

}  // namespace

std::string FormatDouble(double d) { return FormatFloating<double, uint64_t, 52>(d); }
std::string FormatFloat(float f) { return FormatFloating<float, uint32_t, 23>(f); }

bool ParseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  // Digits followed by other text fail here, but *out may already hold the leading number, so
  // callers must look at the result first.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseDouble(std::string_view s, double* out) {
  // from_chars also takes "nan(...)" but gives no promise about the payload.
  if (s.find("nan") != std::string_view::npos) {
    return ParseNan<double, uint64_t, 11, 52>(s, out);
  }
  return ParseFinite(s, out);
}

bool ParseFloat(std::string_view s, float* out) {
  if (s.find("nan") != std::string_view::npos) return ParseNan<float, uint32_t, 8, 23>(s, out);
  // Parsing straight to float rounds once; going through double could round twice and miss the
  // nearest float.
  return ParseFinite(s, out);
}

Value StoredValue(int type, const char* data, size_t len) {
  // Drops the terminating zero that Value leaves out; Convert puts it back for a string target.
  if (type == BFLD_STRING && len > 0) --len;
  return Value{type, data, len};
}

int ToInt64(const Value& v, int64_t* out) {
  switch (v.type) {
    case BFLD_SHORT: *out = LoadAs<int16_t>(v.data); return 0;
    case BFLD_LONG: *out = LoadAs<int64_t>(v.data); return 0;
    // Without the unsigned cast, byte 0xFF could read as -1 instead of 255.
    case BFLD_CHAR: *out = static_cast<unsigned char>(v.data[0]); return 0;
    case BFLD_FLOAT:
    case BFLD_DOUBLE: {
      double d = v.type == BFLD_FLOAT ? LoadAs<float>(v.data) : LoadAs<double>(v.data);
      // NaN fails both comparisons and is refused too. The upper bound is exclusive because 2^63
      // is a double but no int64, while -2^63 is both.
      if (!InRange(d, -0x1p63, 0x1p63)) return BBADCONV;
      *out = static_cast<int64_t>(d);
      return 0;
    }
    default: return ParseInt64(std::string_view(v.data, v.len), out) ? 0 : BBADCONV;
  }
}

int ToDouble(const Value& v, double* out) {
  switch (v.type) {
    case BFLD_FLOAT: *out = LoadAs<float>(v.data); return 0;
    case BFLD_DOUBLE: *out = LoadAs<double>(v.data); return 0;
    case BFLD_STRING:
    case BFLD_CARRAY: return ParseDouble(std::string_view(v.data, v.len), out) ? 0 : BBADCONV;
    default: {
      int64_t i = 0;
      // Only short, long and char get here, and none of them can fail. Integers beyond 2^53 may be
      // rounded by the cast below.
      ToInt64(v, &i);
      *out = static_cast<double>(i);
      return 0;
    }
  }
}

void ToText(const Value& v, std::string* out) {
  switch (v.type) {
    case BFLD_SHORT:
    case BFLD_LONG: {
      int64_t i = 0;
      ToInt64(v, &i);
      // The longest result, the lowest int64, takes 20 characters.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, i);
      out->assign(buf, r.ptr);
      return;
    }
    case BFLD_FLOAT: *out = FormatFloat(LoadAs<float>(v.data)); return;
    case BFLD_DOUBLE: *out = FormatDouble(LoadAs<double>(v.data)); return;
    // A char gives its byte, not its number: 'A' becomes "A", although ToInt64 reads it as 65.
    default: out->assign(v.data, v.len); return;  // char, string, carray: the bytes
  }
}

// Each refusal returns before out is written, so out then keeps its earlier content.
int Convert(const Value& v, int to, std::string* out) {
  if (v.type == to) {
    out->assign(v.data, v.len);
    if (to == BFLD_STRING) out->push_back('\0');
    return 0;
  }
  switch (to) {
    case BFLD_SHORT:
    case BFLD_LONG: {
      int64_t i;
      if (int rc = ToInt64(v, &i)) return rc;
      if (to == BFLD_LONG) return StoreAs(out, i), 0;
      // 32767 passes and 32768 is refused rather than wrapped.
      if (i < INT16_MIN || i > INT16_MAX) return BBADCONV;
      StoreAs(out, static_cast<int16_t>(i));
      return 0;
    }
    case BFLD_CHAR: {
      if (IsText(v.type)) {
        // Text is not parsed as a number here: "65" is refused for its two bytes, and empty text
        // becomes the zero byte.
        if (v.len > 1) return BBADCONV;
        out->assign(1, v.len == 1 ? v.data[0] : '\0');
        return 0;
      }
      int64_t i;
      if (int rc = ToInt64(v, &i)) return rc;
      // Accepts both the signed and the unsigned reading of a byte: -1 and 255 both store 0xFF,
      // which reads back as 255.
      if (i < -128 || i > 255) return BBADCONV;
      out->assign(1, static_cast<char>(static_cast<unsigned char>(i & 0xFF)));
      return 0;
    }
    case BFLD_FLOAT: {
      float f;
      if (IsText(v.type)) {
        if (!ParseFloat(std::string_view(v.data, v.len), &f)) return BBADCONV;
      } else {
        double d;
        ToDouble(v, &d);
        // Only finite values can be too large; infinities and NaNs have float counterparts and
        // pass.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
          return BBADCONV;
        }
        f = static_cast<float>(d);
      }
      StoreAs(out, f);
      return 0;
    }
    case BFLD_DOUBLE: {
      double d;
      if (int rc = ToDouble(v, &d)) return rc;
      StoreAs(out, d);
      return 0;
    }
    case BFLD_STRING: {
      ToText(v, out);
      // A stored string holds no inner zero, so a carray "a", zero, "b" becomes "a", and a zero
      // char becomes the empty string.
      size_t nul = out->find('\0');
      if (nul != std::string::npos) out->resize(nul);
      out->push_back('\0');
      return 0;
    }
    case BFLD_CARRAY: ToText(v, out); return 0;
    default: return BTYPERR;
  }
}

}  // namespace kvt::ubf
