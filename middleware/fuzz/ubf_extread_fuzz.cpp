// Bextread on hostile text. What it accepts must print and read back to the
// same buffer; what it refuses must leave the buffer as it was.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ubffuzz::UseTestFieldTables();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  char* b = ubffuzz::NewUbf(2048);
  CBadd(b, Bmkfldid(BFLD_STRING, 106), "before", 0, BFLD_STRING);
  std::string before = ubffuzz::Image(b);
  int rc = ubffuzz::ReadFrom(Bextread, b, text);
  if (rc == 0) {
    ubffuzz::CheckPrintRoundTrip(b);
  } else if (ubffuzz::Image(b) != before) {
    __builtin_trap();
  }
  ubffuzz::FreeUbf(b);
  return 0;
}
