/*
 * Holds the error value that the buffer operations return: a shared, immutable record of one of
 * two kinds, or no record, which reads as code 0 with empty text. The accessors dispatch on the
 * kind held.
 */
#include <kvt/ubf.h>

#include "atmi/typed_ubf.hpp"

namespace atmi {

using Record = std::variant<ubfError, atmiError>;

UBFError::UBFError(ubfError record) : rec_(std::make_shared<const Record>(std::move(record))) {}

UBFError::UBFError(atmiError record) : rec_(std::make_shared<const Record>(std::move(record))) {}

int UBFError::Code() const noexcept {
  if (!rec_) return 0;
  return std::visit([](const auto& r) { return r.code; }, *rec_);
}

std::string UBFError::Message() const {
  if (!rec_) return std::string();
  return std::visit([](const auto& r) { return r.message; }, *rec_);
}

std::string UBFError::Error() const {
  return rec_ ? FormatError(Code(), Message()) : std::string();
}

// Null for an error of the other kind as well as for an empty one, so null alone does not mean
// success.
const ubfError* UBFError::UbfRecord() const noexcept {
  return rec_ ? std::get_if<ubfError>(rec_.get()) : nullptr;
}

const atmiError* UBFError::AtmiRecord() const noexcept {
  return rec_ ? std::get_if<atmiError>(rec_.get()) : nullptr;
}

int WrapBerror() { return *_Bget_Ferror_addr(); }

// Reads the middleware's current error state, so call it before another middleware call can change
// that state.
UBFError NewUBFError() {
  int code = WrapBerror();
  // Bstrerror's text is the middleware's static storage: copy it now.
  const char* text = Bstrerror(WrapBerror());
  return UBFError(ubfError{code, text ? std::string(text) : std::string()});
}

}  // namespace atmi
