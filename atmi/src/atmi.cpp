/*
 * Builds the shared, immutable record behind an ATMI failure, from given values or from the
 * calling thread's tperrno, and renders it as text; accessors test for a null record before
 * reading it.
 */
#include "atmi/atmi.hpp"

#include <kvt/calls.h>

#include <cstdio>

namespace atmi {

std::string FormatError(int code, const std::string& message) {
  // Sixteen bytes suffice for a 32-bit int: the longest, -2147483648, takes 11 characters plus the
  // ending zero.
  char num[16];
  std::snprintf(num, sizeof num, "%d", code);
  std::string out(num);
  out += ": ";
  out += message;
  return out;
}

ATMIError::ATMIError(int code, std::string message)
    : rec_(std::make_shared<const atmiError>(atmiError{code, std::move(message)})) {}

ATMIError::ATMIError(atmiError record)
    : rec_(std::make_shared<const atmiError>(std::move(record))) {}

int ATMIError::Code() const noexcept { return rec_ ? rec_->code : 0; }

std::string ATMIError::Error() const {
  return rec_ ? FormatError(rec_->code, rec_->message) : std::string();
}

std::string ATMIError::Message() const { return rec_ ? rec_->message : std::string(); }

ATMIError ATMIBuf::TpRealloc(int64_t size) {
  C_ptr = tprealloc(C_ptr, static_cast<long>(size));
  if (C_ptr == nullptr) return NewAtmiError();
  return ATMIError();
}

ATMIError NewAtmiError() {
  int code = tperrno;
  // tpstrerror's text lives in the middleware's static storage: copy it now.
  const char* text = tpstrerror(tperrno);
  // A null text becomes an empty message, because constructing a std::string from a null pointer
  // is undefined.
  return ATMIError(code, text ? std::string(text) : std::string());
}

}  // namespace atmi
