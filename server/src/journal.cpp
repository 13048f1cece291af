/*
 * Tells whether an output descriptor is the journal by comparing its device and inode with those
 * in JOURNAL_STREAM. Detect keeps the answer for standard output in a flag that Prefix reads
 * without a lock, so it has to run before other threads print. For standard error it opens a
 * second stream, sends the head first, and only then puts it in place of descriptor 2.
 */
#include "journal.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "posix/unique_fd.hpp"

namespace journal {
namespace {

constexpr const char* kJournalStdout = "/run/systemd/journal/stdout";

bool g_stdout_journal = false;

}  // namespace

bool IsJournal(const char* journal_stream, int fd) {
  if (!journal_stream || !*journal_stream) return false;
  unsigned long long dev = 0, ino = 0;
  char rest = 0;
  // Exactly two conversions: "8:1234" gives 2, while "8:1234x" gives 3 and is refused, as is "8:".
  if (std::sscanf(journal_stream, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string StreamHead(std::string_view identifier, Priority default_priority) {
  std::string head(identifier);
  head += "\n\n";  // the unit: the journal finds it from the process itself
  head += std::to_string(static_cast<int>(default_priority));
  // For heatrecsv with kWarning the whole head is "heatrecsv\n\n4\n1\n0\n0\n0\n".
  head += "\n1\n0\n0\n0\n";
  return head;
}

int OpenStream(const std::string& path, const std::string& head) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL, which the copy below includes.
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  posix::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return -1;
  size_t sent = 0;
  while (sent < head.size()) {
    // A peer that has closed gives an error here instead of a SIGPIPE that would end the process.
    const ssize_t n = send(fd.get(), head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    sent += static_cast<size_t>(n);
  }
  // The journal never writes back.
  shutdown(fd.get(), SHUT_RD);
  return fd.release();
}

void Detect() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  // Set before the early return below, since standard output may be the journal when standard
  // error is not.
  g_stdout_journal = IsJournal(stream, STDOUT_FILENO);
  if (!IsJournal(stream, STDERR_FILENO)) return;
  const int fd =
      OpenStream(kJournalStdout, StreamHead(program_invocation_short_name, Priority::kWarning));
  if (fd < 0) return;
  // Text still buffered goes to the old stream, before the descriptor changes under it.
  std::fflush(stderr);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

const char* Prefix(Priority p) {
  if (!g_stdout_journal) return "";
  switch (p) {
    case Priority::kErr: return "<3>";
    case Priority::kWarning: return "<4>";
    case Priority::kNotice: return "<5>";
  }
  return "";
}

}  // namespace journal
