// Typed view of a UBF buffer: reading, writing, maintenance, printing,
// serialization and expressions, each over the middleware's UBF calls.
//
// A TypedUBF views an ATMIBuf and owns nothing: making one allocates and copies
// nothing, dropping it frees nothing, and several views on one ATMIBuf see
// each other's changes. Every operation hands the middleware Buf.C_ptr as the
// buffer handle; none reads C_len or changes C_ptr (only TpRealloc does).
//
// Failures come back as a UBFError, the last result; a null error is success:
//
//   auto [tag, err] = ub.BGetString(F_TAG, 0);
//   if (err) { ... }
//
// All conversions between field types are the middleware's. Field identifiers,
// occurrences and lengths are plain ints, passed to the middleware unchanged.
// Working areas handed to the middleware belong to one call and are released
// before it returns, on every path.
#pragma once

#include <kvt/ubf.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "atmi/atmi.hpp"

namespace atmi {

// Record of an error that the middleware's UBF runtime reported.
struct ubfError {
  int code = 0;
  std::string message;
};

// Error object of the UBF layer. It holds either a ubfError (the middleware's
// number and text, made by NewUBFError) or an atmiError (one of the binding's
// own fixed errors below); both answer Code, Error and Message alike. The
// default-made UBFError is the null error (success) and tests false; its
// Code, Error and Message answer 0, "" and "".
//
// The binding's fixed errors:
//   8  "Cannot alloc memory"          a working area could not be allocated
//   8  "Cannot open FILE handle"      a memory stream could not be opened
//   14 "Invalid field"                BGet met a type code outside 0..6
//   14 "Cannot determine field type"  BChg/BAdd got a kind it does not write
//   14 "Expression function must not be nil!"  BBoolSetCBF without a function
class UBFError {
 public:
  UBFError() noexcept = default;
  explicit UBFError(ubfError record);
  explicit UBFError(atmiError record);

  explicit operator bool() const noexcept { return rec_ != nullptr; }

  int Code() const noexcept;
  std::string Error() const;  // "%d: %s"
  std::string Message() const;
  // The record kind: at most one of these is non-null.
  const ubfError* UbfRecord() const noexcept;
  const atmiError* AtmiRecord() const noexcept;

 private:
  std::shared_ptr<const std::variant<ubfError, atmiError>> rec_;
};

// The calling thread's UBF error number (the value behind _Bget_Ferror_addr).
int WrapBerror();
// The error the calling thread's last failed UBF call left behind. Call it on
// that thread, right after the failed call and before any other UBF call.
UBFError NewUBFError();

// A field value as BGet returns it, in the field's own type: short, long (as
// 64 bits), char, float, double, string, carray; std::monostate when the read
// failed.
using UBFValue = std::variant<std::monostate, int16_t, int64_t, uint8_t, float, double, std::string,
                              std::vector<uint8_t>>;

// A value for BChg/BAdd. Every integer kind goes to the middleware as a long
// (type code 1), signed kinds sign-extended and unsigned ones zero-extended to
// 64 bits first; float as code 3, double as code 4, text as code 5 (up to its
// first zero byte), byte array as code 6 with its length. bool and
// std::monostate are refused with 14 "Cannot determine field type".
using UBFInput =
    std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                 uint32_t, uint64_t, float, double, std::string, std::vector<uint8_t>>;

// A compiled expression. It lives in the middleware until BTreeFree.
struct ExprTree {
  char* c_ptr = nullptr;
};

class TypedUBF;

// A program function that expressions may call by name: it gets a view of the
// buffer being evaluated (length 0, the middleware's buffer) and the name it
// was called by; its result is the function's value in the expression.
using UBFExprFunc = std::function<int64_t(TypedUBF& ub, std::string funcname)>;

class TypedUBF : public TypedBuffer {
 public:
  explicit TypedUBF(ATMIBuf& buf) : Buf(buf) {}

  ATMIBuf& Buf;  // the buffer this view reads and changes

  ATMIBuf& GetBuf() override { return Buf; }
  // Resizes the viewed buffer through Buf (ATMIBuf::TpRealloc); every view on
  // that ATMIBuf sees the new pointer.
  ATMIError TpRealloc(int64_t size);

  // Reading. BGet returns the value in the field's own type; the typed family
  // asks the middleware to convert to its result type. Failures give the
  // fixed value shown (0, empty) and the error. Texts are the bytes up to the
  // first zero byte; texts and byte arrays must fit in 65,536 bytes.
  std::pair<UBFValue, UBFError> BGet(int bfldid, int occ);
  std::pair<int16_t, UBFError> BGetInt16(int bfldid, int occ);
  std::pair<int64_t, UBFError> BGetInt64(int bfldid, int occ);
  std::pair<uint8_t, UBFError> BGetByte(int bfldid, int occ);
  std::pair<float, UBFError> BGetFloat32(int bfldid, int occ);
  std::pair<double, UBFError> BGetFloat64(int bfldid, int occ);
  std::pair<std::string, UBFError> BGetString(int bfldid, int occ);
  std::pair<std::vector<uint8_t>, UBFError> BGetByteArr(int bfldid, int occ);
  // True when the occurrence exists; every failure reads as false.
  bool BPres(int bfldid, int occ);
  // Number of occurrences; -1 and the error on failure.
  std::pair<int, UBFError> BOccur(int bfldid);

  // Writing. BChg sets occurrence occ, BAdd adds one; the value is converted
  // by the middleware from its own kind (see UBFInput). An empty byte array
  // is stored as an empty occurrence of length 0.
  UBFError BChg(int bfldid, int occ, const UBFInput& ival);
  UBFError BAdd(int bfldid, const UBFInput& ival);
  UBFError BChgCombined(int bfldid, int occ, const UBFInput& ival, bool do_add);

  // Maintenance.
  UBFError BDel(int bfldid, int occ);
  UBFError BDelAll(int bfldid);
  UBFError BDelete(const std::vector<int>& fldlist);  // removes the listed fields
  UBFError BProj(const std::vector<int>& fldlist);    // keeps only the listed fields
  // Iteration: first=true starts from the first occurrence, false goes on
  // from the previous call on this thread (the position is the middleware's,
  // so two walks must not interleave). Identifier and occurrence, or -1, -1
  // and an error at the end or on failure.
  std::tuple<int, int, UBFError> BNext(bool first);
  std::pair<int, UBFError> BLen(int bfldid, int occ);
  std::pair<int64_t, UBFError> BUsed();
  std::pair<int64_t, UBFError> BUnused();
  std::pair<int64_t, UBFError> BSizeof();
  // Name of the field type of bfldid ("short" ... "carray"); the buffer is not
  // consulted.
  std::pair<std::string, UBFError> BType(int bfldid);
  // True when the viewed buffer is a UBF buffer; every failure reads as false.
  bool BIsUBF();

  // Between two buffers: this view is always the destination.
  // Lays out the first len bytes of this view's buffer as an empty UBF
  // buffer; len must not exceed the memory behind Buf.
  UBFError BInit(int len);
  UBFError BCpy(const TypedUBF& src);     // this := src
  UBFError BConcat(const TypedUBF& src);  // appends every occurrence of src
  UBFError BUpdate(const TypedUBF& src);  // changes or adds each occurrence of src
  // this := the listed fields of src.
  UBFError BProjCpy(const TypedUBF& src, const std::vector<int>& fldlist);

  // Printing and serialization, in the middleware's formats.
  UBFError BPrint();  // to standard output
  // The printout as text. It must fit in 655,360 bytes with its ending zero;
  // a larger one gives empty text and BNOSPACE (as a ubfError, with the
  // middleware's text for it) rather than a cut printout.
  std::pair<std::string, UBFError> BSprint();
  // Loads fields from the external text format; text after a zero byte in s
  // is ignored.
  UBFError BExtRead(const std::string& s);
  // The binary image, exactly the bytes written; every image it returns
  // reads back with BRead. It must fit in 65,536 bytes; a larger one gives
  // an empty array and BNOSPACE (as for BSprint), whether the middleware's
  // write reported the overflow or not.
  std::pair<std::vector<uint8_t>, UBFError> BWrite();
  // Loads the buffer from an image made by BWrite.
  UBFError BRead(const std::vector<uint8_t>& dump);

  // Expressions against this buffer. Neither reports failure: an evaluation
  // error shows as false, or as the middleware's failure value (-1).
  bool BBoolEv(const ExprTree& tree);
  double BFloatEv(const ExprTree& tree);
};

// Field type code of bfldid, as the middleware answers (no error object).
int BFldType(int bfldid);
// Field table look-ups. BFldId fails for an unknown name, BFname for an
// identifier without a name (both with the middleware's error); BFldNo and
// BMkFldId are arithmetic on the identifier and answer what the middleware does.
std::pair<int, UBFError> BFldId(const std::string& fldnm);
int BFldNo(int bfldid);
std::pair<std::string, UBFError> BFname(int bfldid);
int BMkFldId(int fldtype, int bfldno);

// Compiles an expression; a syntax error gives a null tree and the error.
std::pair<ExprTree, UBFError> BBoolCo(const std::string& expr);
// Releases the tree and nulls tree.c_ptr, so a second call does nothing.
void BTreeFree(ExprTree& tree);
// Prints the tree to outf in the middleware's form.
void BBoolPr(const ExprTree& tree, FILE* outf);
// Makes f callable from expressions as funcname(). A second registration of a
// name replaces its function. When the middleware refuses the name, the
// functions are left as they were and the middleware's error returned. The
// functions are one process-wide table without a lock: do not register while
// another registration or an evaluation runs. A function that throws gives 0
// (and a line on standard error).
UBFError BBoolSetCBF(const std::string& funcname, UBFExprFunc f);

}  // namespace atmi
