// Reading and writing single occurrences, shared by the calls that move values.
#pragma once

#include <string>

#include "buffer.hpp"

namespace kvt::ubf {

// Hands a stored value of type `type` to a caller: into buf (when not null) in
// the caller's form (a long as the platform's long), with *len, when given, the
// room on entry and the bytes stored on return. Strings and carrays need len.
int CopyOut(int type, const char* stored, size_t stored_len, char* buf, BFLDLEN* len);

// Sets occurrence occ of id to a stored value, adding empty occurrences before
// it when the field has fewer (occ == count appends). Nothing changes on failure.
int PutOccurrence(UBFH* p_ub, Header* h, BFLDID id, BFLDOCC occ, const char* data, size_t len);

}  // namespace kvt::ubf
