// tperrno, tpurcode and the texts of the XATMI error numbers.
#include "calls/tperrno.hpp"

#include <string>
#include <utility>

#include "kvt/calls.h"

namespace {

thread_local int t_tperrno = 0;
thread_local std::string t_detail;
thread_local long t_tpurcode = 0;

const char* const kTexts[] = {
    "no error",                               // TPMINVAL
    "transaction aborted",                    // TPEABORT
    "bad call descriptor",                    // TPEBADDESC
    "operation would block",                  // TPEBLOCK
    "invalid argument",                       // TPEINVAL
    "limit reached",                          // TPELIMIT
    "no such service",                        // TPENOENT
    "operating system error",                 // TPEOS
    "permission denied",                      // TPEPERM
    "protocol error: call not allowed here",  // TPEPROTO
    "service error",                          // TPESVCERR
    "service failed",                         // TPESVCFAIL
    "system error",                           // TPESYSTEM
    "time limit reached",                     // TPETIME
    "transaction error",                      // TPETRAN
    "interrupted by a signal",                // TPGOTSIG
    "resource manager error",                 // TPERMERR
    "bad input buffer type",                  // TPEITYPE
    "bad output buffer type",                 // TPEOTYPE
    "release error",                          // TPERELEASE
    "heuristic hazard",                       // TPEHAZARD
    "heuristic decision",                     // TPEHEURISTIC
    "event occurred",                         // TPEEVENT
    "already exists",                         // TPEMATCH
    "diagnostic error",                       // TPEDIAGNOSTIC
    "management information base error",      // TPEMIB
};
static_assert(sizeof kTexts / sizeof kTexts[0] == TPMAXVAL, "one text per error number");

}  // namespace

namespace kvt::calls {

int Fail(int tperrno_value) {
  t_tperrno = tperrno_value;
  t_detail.clear();
  return -1;
}

int Fail(int tperrno_value, std::string detail) {
  t_tperrno = tperrno_value;
  t_detail = std::move(detail);
  return -1;
}

}  // namespace kvt::calls

extern "C" {

int* _kvt_tperrno_addr(void) { return &t_tperrno; }

long* _kvt_tpurcode_addr(void) { return &t_tpurcode; }

const char* kvt_errdetail(void) { return t_detail.c_str(); }

char* tpstrerror(int err) {
  static char unknown[] = "unknown error";
  if (err < 0 || err >= TPMAXVAL) return unknown;
  // The texts are never written through the pointer; the C signature is the standard's.
  return const_cast<char*>(kTexts[err]);
}

}  // extern "C"
