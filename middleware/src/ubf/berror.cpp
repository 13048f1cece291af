// Berror and its texts.
#include "berror.hpp"

#include <atomic>

#include "kvt/ubf.h"

namespace {

thread_local int t_berror = BMINVAL;

std::atomic<const char*> g_table_text{nullptr};
std::atomic<int> g_table_err{BMINVAL};

// Indexed by error number; the texts are part of the interface (see ubf.h).
const char* const kTexts[] = {
    "no error",                        // BMINVAL
    "reserved",                        // BERFU0
    "buffer is misaligned",            // BALIGNERR
    "buffer is not a UBF buffer",      // BNOTFLD
    "no space in buffer",              // BNOSPACE
    "field not present",               // BNOTPRES
    "bad field identifier",            // BBADFLD
    "bad field type",                  // BTYPERR
    "system error",                    // BEUNIX
    "unknown field or function name",  // BBADNAME
    "out of memory",                   // BMALLOC
    "syntax error",                    // BSYNTAX
    "cannot open field table",         // BFTOPEN
    "field table syntax error",        // BFTSYNTAX
    "invalid argument",                // BEINVAL
    "reserved",                        // BERFU1
    "bad conversion",                  // BBADCONV
    "malformed buffer image",          // BBADIMAGE
    "limit exceeded",                  // BLIMIT
};
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == BMAXVAL + 1);

}  // namespace

namespace kvt::ubf {

int Fail(int err) {
  t_berror = err;
  return -1;
}

void SetFieldTableFailure(int err, const char* text) {
  g_table_text.store(text, std::memory_order_relaxed);
  g_table_err.store(err, std::memory_order_release);
}

}  // namespace kvt::ubf

extern "C" int* _Bget_Ferror_addr(void) { return &t_berror; }

extern "C" char* Bstrerror(int err) {
  static char unknown[] = "unknown error";
  if (err < BMINVAL || err > BMAXVAL) return unknown;
  if (err != BMINVAL && err == g_table_err.load(std::memory_order_acquire)) {
    return const_cast<char*>(g_table_text.load(std::memory_order_relaxed));
  }
  // The texts are string literals; the interface hands them out as char *.
  return const_cast<char*>(kTexts[err]);
}
