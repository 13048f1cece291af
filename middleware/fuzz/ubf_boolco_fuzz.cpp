// Bboolco on hostile text. A tree it builds must print to text that compiles
// to a tree printing the same, and must evaluate without harm and in time: the
// sample holds a long text, so that a pattern whose matching grows faster than
// the value shows as a timeout (scripts/fuzz.sh sets it).
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"

namespace {

char* g_sample = nullptr;

long Answer(UBFH*, char*) { return 42; }

std::string Printed(char* tree) {
  return kvttest::Written([tree](FILE* f) { return (Bboolpr(tree, f), 0); }).first;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ubffuzz::UseTestFieldTables();
  Bboolsetcbf("answer", Answer);
  g_sample = ubffuzz::NewUbf(64 * 1024);
  const std::string sample =
      "T_TAG\tsensor-7\nT_TAG\t42\nT_TEMP\t21.5\nT_LONG\t-3\nT_CHAR\tx\nT_CARRAY\ta\\00b\n";
  if (ubffuzz::ReadFrom(Bextread, g_sample, sample) != 0) __builtin_trap();
  std::string long_text;
  while (long_text.size() < 20000) long_text += "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab-sensor-7 ";
  if (CBadd(g_sample, Bfldid("T_STRING"), long_text.c_str(), 0, BFLD_STRING) != 0) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  char* tree = Bboolco(text.c_str());
  if (tree == nullptr) return 0;
  std::string printed = Printed(tree);
  char* again = Bboolco(printed.c_str());
  if (again == nullptr || Printed(again) != printed) __builtin_trap();
  int truth = Bboolev(g_sample, tree);
  if (truth < -1 || truth > 1) __builtin_trap();
  Bfloatev(g_sample, tree);
  Btreefree(again);
  Btreefree(tree);
  return 0;
}
