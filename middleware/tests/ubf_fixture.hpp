// Helpers of the UBF tests: an owned buffer and typed writes and reads.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvt/calls.h"
#include "kvt/ubf.h"
#include "memstream.hpp"
#include "ubf_test.fd.h"

namespace ubftest {

// A buffer from tpalloc, freed at the end of the test.
class Buf {
 public:
  explicit Buf(long size = 4096) : p_(tpalloc("UBF", nullptr, size)) {}
  ~Buf() { tpfree(p_); }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  operator UBFH*() const { return p_; }
  UBFH* get() const { return p_; }

 private:
  UBFH* p_;
};

inline int AddShort(UBFH* b, BFLDID id, short v) {
  return CBadd(b, id, reinterpret_cast<char*>(&v), 0, BFLD_SHORT);
}
inline int AddLong(UBFH* b, BFLDID id, long v) {
  return CBadd(b, id, reinterpret_cast<char*>(&v), 0, BFLD_LONG);
}
inline int AddChar(UBFH* b, BFLDID id, char v) { return CBadd(b, id, &v, 0, BFLD_CHAR); }
inline int AddFloat(UBFH* b, BFLDID id, float v) {
  return CBadd(b, id, reinterpret_cast<char*>(&v), 0, BFLD_FLOAT);
}
inline int AddDouble(UBFH* b, BFLDID id, double v) {
  return CBadd(b, id, reinterpret_cast<char*>(&v), 0, BFLD_DOUBLE);
}
inline int AddString(UBFH* b, BFLDID id, const char* v) { return CBadd(b, id, v, 0, BFLD_STRING); }
inline int AddBytes(UBFH* b, BFLDID id, const std::string& v) {
  return CBadd(b, id, v.data(), static_cast<BFLDLEN>(v.size()), BFLD_CARRAY);
}

// The occurrence read as text (CBget to string); "ERR<n>" with Berror on failure.
inline std::string GetText(UBFH* b, BFLDID id, BFLDOCC occ = 0) {
  char buf[4096];
  BFLDLEN len = sizeof buf;
  if (CBget(b, id, occ, buf, &len, BFLD_STRING) != 0) return "ERR" + std::to_string(Berror);
  return std::string(buf);
}

inline double GetDouble(UBFH* b, BFLDID id, BFLDOCC occ = 0) {
  double d = -12345;
  CBget(b, id, occ, reinterpret_cast<char*>(&d), nullptr, BFLD_DOUBLE);
  return d;
}

struct Occurrence {
  BFLDID id;
  BFLDOCC occ;
  std::string bytes;  // the value in the field's own type
  bool operator==(const Occurrence&) const = default;
};

// Every occurrence of a buffer, in Bnext order.
inline std::vector<Occurrence> Contents(UBFH* b) {
  std::vector<Occurrence> out;
  BFLDID id = BFIRSTFLDID;
  BFLDOCC occ = 0;
  char buf[8192];
  BFLDLEN len = sizeof buf;
  while (Bnext(b, &id, &occ, buf, &len) == 1) {
    out.push_back({id, occ, std::string(buf, len)});
    len = sizeof buf;
  }
  return out;
}

}  // namespace ubftest

namespace ubftest {

// The printout of a buffer (Bfprint), or "ERR<n>".
inline std::string Print(UBFH* b) {
  auto [out, rc] = kvttest::Written([b](FILE* f) { return Bfprint(b, f); });
  return rc == 0 ? out : "ERR" + std::to_string(Berror);
}

// Runs a reading call (Bextread, Bread) over the bytes as a stream.
inline int ReadFrom(int (*call)(UBFH*, FILE*), UBFH* b, const std::string& bytes) {
  // fmemopen refuses a size of 0; an empty input is an empty file then.
  FILE* f =
      bytes.empty() ? std::tmpfile() : fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  int rc = call(b, f);
  std::fclose(f);
  return rc;
}

// The binary image of a buffer (Bwrite); empty on failure.
inline std::string Write(UBFH* b) {
  auto [out, rc] = kvttest::Written([b](FILE* f) { return Bwrite(b, f); });
  return rc == 0 ? out : std::string();
}

}  // namespace ubftest
