// Shared by the UBF fuzz targets: the field tables, buffers and comparisons of buffers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "alloc.hpp"
#include "kvt/ubf.h"
#include "memstream.hpp"

namespace ubffuzz {

// Points KVT_FIELDTBLS at the test tables, so names resolve.
inline void UseTestFieldTables() { setenv("KVT_FIELDTBLS", KVT_FUZZ_FIELDTBLS, 1); }

// Buffers straight from the buffer library: the targets link no calls half.
inline char* NewUbf(long size) { return kvt::ubf::NewBuffer(static_cast<size_t>(size)); }
inline void FreeUbf(char* b) { kvt::ubf::FreeBuffer(b); }

// The binary image of a buffer: equal images, equal buffers.
inline std::string Image(UBFH* b) {
  auto [out, rc] = kvttest::Written([b](FILE* f) { return Bwrite(b, f); });
  if (rc != 0) __builtin_trap();
  return out;
}

inline std::string Printout(UBFH* b) {
  auto [out, rc] = kvttest::Written([b](FILE* f) { return Bfprint(b, f); });
  if (rc != 0) __builtin_trap();
  return out;
}

// Runs a reading call over bytes; -2 when no stream could be made of them.
inline int ReadFrom(int (*call)(UBFH*, FILE*), UBFH* b, const std::string& bytes) {
  if (bytes.empty()) return -2;
  FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  if (f == nullptr) return -2;
  int rc = call(b, f);
  std::fclose(f);
  return rc;
}

// Whatever a buffer holds must print and read back to the same buffer.
inline void CheckPrintRoundTrip(UBFH* b) {
  std::string text = Printout(b);
  char* back = NewUbf(Bsizeof(b));
  if (!text.empty() && ReadFrom(Bextread, back, text) != 0) __builtin_trap();
  if (Image(back) != Image(b)) __builtin_trap();
  FreeUbf(back);
}

}  // namespace ubffuzz
