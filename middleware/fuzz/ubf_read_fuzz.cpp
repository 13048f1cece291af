// Bread on hostile bytes. The first byte chooses whether the checksum is fixed
// up first, so that the fuzzer also reaches what lies behind it. What Bread
// accepts must write, print and read back to the same buffer; what it refuses
// must leave the buffer as it was.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"

namespace {

uint32_t Crc32(const std::string& s, size_t n) {
  uint32_t crc = ~0u;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<unsigned char>(s[i]);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ubffuzz::UseTestFieldTables();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string image(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) && image.size() >= 20) {
    uint32_t crc = Crc32(image, image.size() - 4);
    for (int i = 0; i < 4; ++i) image[image.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
  }
  char* b = ubffuzz::NewUbf(4096);
  long one = 1;
  CBadd(b, Bmkfldid(BFLD_LONG, 102), reinterpret_cast<char*>(&one), 0, BFLD_LONG);
  std::string before = ubffuzz::Image(b);
  int rc = ubffuzz::ReadFrom(Bread, b, image);
  if (rc == 0) {
    std::string again = ubffuzz::Image(b);
    char* copy = ubffuzz::NewUbf(4096);
    if (ubffuzz::ReadFrom(Bread, copy, again) != 0 || ubffuzz::Image(copy) != again) {
      __builtin_trap();
    }
    ubffuzz::FreeUbf(copy);
    ubffuzz::CheckPrintRoundTrip(b);
  } else if (ubffuzz::Image(b) != before) {
    __builtin_trap();
  }
  ubffuzz::FreeUbf(b);
  return 0;
}
