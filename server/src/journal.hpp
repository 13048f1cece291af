// Priorities of heatrecsv's lines where its output goes to the journal, so
// that failures, unknown outcomes, settles and the middleware's warnings are
// found with journalctl -p. The journal is recognised as systemd announces
// it: JOURNAL_STREAM holds the device and inode of the stream, and only an
// output descriptor with those is the journal. Off the journal nothing
// changes: every line stays byte for byte as it is.
//
// Standard output: a line that carries a priority starts with Prefix(...),
// "<N>" that the journal reads and removes, or nothing. Standard error holds
// only warnings (the middleware's, the database client's log): on the journal
// it becomes a journal stream of its own whose lines are warnings unless they
// say otherwise.
//
// Detect runs once, at start and before any thread; the rest only reads.
#pragma once

#include <string>
#include <string_view>

namespace journal {

enum class Priority { kErr = 3, kWarning = 4, kNotice = 5 };

// Looks at JOURNAL_STREAM and descriptors 1 and 2; when standard error is the
// journal, reconnects it as described above (where that fails it stays as it
// was, its lines of the default priority).
void Detect();

// "<3>", "<4>" or "<5>" while standard output is the journal, else "".
const char* Prefix(Priority p);

// Whether JOURNAL_STREAM ("DEVICE:INODE", decimal) names the file open on fd.
bool IsJournal(const char* journal_stream, int fd);

// The head of a journal stream (systemd's stdout protocol): identifier,
// unit, default priority, whether lines may carry "<N>", and no forwarding.
std::string StreamHead(std::string_view identifier, Priority default_priority);
// A stream connected to the journal's socket at `path` that has sent `head`;
// -1 when it cannot be made.
int OpenStream(const std::string& path, const std::string& head);

}  // namespace journal
