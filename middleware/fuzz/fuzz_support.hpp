// Shared by the UBF fuzz targets: the field tables and comparisons of buffers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kvt/calls.h"
#include "kvt/ubf.h"

namespace ubffuzz {

// Points KVT_FIELDTBLS at the test tables, so names resolve.
inline void UseTestFieldTables() { setenv("KVT_FIELDTBLS", KVT_FUZZ_FIELDTBLS, 1); }

// The binary image of a buffer: equal images, equal buffers.
inline std::string Image(UBFH* b) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  if (Bwrite(b, f) != 0) __builtin_trap();
  std::fclose(f);
  std::string out(data, size);
  std::free(data);
  return out;
}

inline std::string Printout(UBFH* b) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  if (Bfprint(b, f) != 0) __builtin_trap();
  std::fclose(f);
  std::string out(data, size);
  std::free(data);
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
  char* back = tpalloc("UBF", nullptr, Bsizeof(b));
  if (!text.empty() && ReadFrom(Bextread, back, text) != 0) __builtin_trap();
  if (Image(back) != Image(b)) __builtin_trap();
  tpfree(back);
}

}  // namespace ubffuzz
