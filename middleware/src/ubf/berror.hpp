// The calling thread's UBF error number, as the library sets it.
#pragma once

namespace kvt::ubf {

// Stores err as the calling thread's Berror and returns -1, so that a failing
// call reads `return Fail(BNOSPACE);`.
int Fail(int err);

// Makes text (which must live as long as the process) the text of err, the
// error number of the process's failed field table load, so that whoever
// reports that error names the file.
void SetFieldTableFailure(int err, const char* text);

}  // namespace kvt::ubf
