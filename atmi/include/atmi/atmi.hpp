// ATMI layer of the binding: its error object and the handle of a typed buffer.
//
// Failures are returned, never thrown. Every fallible operation returns an
// error object as its last result; a null error means success:
//
//   atmi::ATMIError err = buf.TpRealloc(4096);
//   if (err) { puts(err.Error().c_str()); }
//
// No header of the binding except atmisrv.hpp and typed_ubf.hpp pulls in the
// middleware's C headers, so this one can be used on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace atmi {

// The plain record behind an ATMI error: the ATMI error number (the
// middleware's tperrno, or a fixed number chosen by the binding) and its text.
// The UBF layer uses the same record for the binding's own fixed errors.
struct atmiError {
  int code = 0;
  std::string message;
};

// Error object of the ATMI layer. A default-made ATMIError is the null error
// (success) and tests false; a failure tests true. Copies share one immutable
// record, so passing them around or between threads is cheap and safe.
//
// Code, Error and Message of the null error answer 0, an empty text and an
// empty text, so they never fail on a success either.
class ATMIError {
 public:
  ATMIError() noexcept = default;
  ATMIError(int code, std::string message);
  explicit ATMIError(atmiError record);

  explicit operator bool() const noexcept { return rec_ != nullptr; }

  int Code() const noexcept;
  // "%d: %s" with Code and Message, e.g. "12: ATMI Server failed".
  std::string Error() const;
  std::string Message() const;
  // The record, or null for the null error.
  const atmiError* Record() const noexcept { return rec_.get(); }

 private:
  std::shared_ptr<const atmiError> rec_;
};

// The error that the calling thread's last failed ATMI call left behind
// (tperrno and the text tpstrerror gives for it). Call it on the thread of the
// failed call, right after it and before any other middleware call.
ATMIError NewAtmiError();

// Renders "%d: %s"; shared by every error object of the binding.
std::string FormatError(int code, const std::string& message);

struct ATMIBuf;

// Anything backed by a middleware-allocated typed buffer. Operations that hand
// a buffer to the middleware (TpReturn) take a TypedBuffer.
class TypedBuffer {
 public:
  // The handle of the buffer; never a copy.
  virtual ATMIBuf& GetBuf() = 0;

 protected:
  TypedBuffer() = default;
  TypedBuffer(const TypedBuffer&) = default;
  TypedBuffer& operator=(const TypedBuffer&) = default;
  ~TypedBuffer() = default;
};

// Handle of one typed buffer allocated by the middleware. It views the buffer
// and never frees it: a request buffer goes back to the middleware with the
// reply, other buffers are freed by whoever allocated them (tpfree).
struct ATMIBuf : TypedBuffer {
  ATMIBuf() = default;
  ATMIBuf(char* ptr, long len) : C_ptr(ptr), C_len(len) {}

  char* C_ptr = nullptr;  // start of the buffer, as the middleware allocated it
  long C_len = 0;         // its length, as the middleware reported it

  ATMIBuf& GetBuf() override { return *this; }

  // Resizes the buffer with tprealloc. C_ptr takes the returned pointer, also
  // when that is null (then the old buffer is no longer reachable through this
  // handle and the middleware's error is returned); C_len is left unchanged.
  ATMIError TpRealloc(int64_t size);
};

}  // namespace atmi
