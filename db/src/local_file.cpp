// Connection: the server's request, during a statement, to be sent a local file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "connection.hpp"
#include "protocol.hpp"

namespace db {
namespace {

// Keeps each part below the size at which the protocol would split it.
constexpr size_t kMaxPart = 16777214;

// Owns the descriptor and closes it on every way out, the early return on a failed write included.
// Copying is barred because two owners would close it twice.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// A local failure is kept in refusal rather than returned at once: the server is waiting for file
// data, so the closing empty packet must go out and its answer be read before the connection can
// carry another statement. Only a failed write returns early.
Error Connection::HandleLocalFile(std::string_view name, ExecResult* result, uint16_t* warnings) {
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  const std::string file_name(name);

  Error refusal;
  const size_t reader = file_name.find("Reader::");
  // Counts only at the start of the name or right after a slash. Testing for 0 first keeps reader
  // - 1 in range, and the 8 below is the length of "Reader::".
  if (reader == 0 || (reader != std::string::npos && file_name[reader - 1] == '/')) {
    refusal = Error("Reader '" + file_name.substr(reader + 8) + "' is not registered");
  } else if (!settings_.allow_all_files) {
    refusal = Error("local file '" + file_name + "' is not registered");
  } else {
    File file(::open(file_name.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (file.fd() < 0) {
      refusal = Error("open " + file_name + ": " + std::strerror(errno));
    } else if (::fstat(file.fd(), &st) != 0) {
      refusal = Error("stat " + file_name + ": " + std::strerror(errno));
    } else if (static_cast<uint64_t>(st.st_size) > packet_limit_) {
      refusal =
          Error("local file '" + file_name + "' too large: size: " + std::to_string(st.st_size) +
                ", max: " + std::to_string(packet_limit_));
    } else {
      const size_t part = std::min(packet_limit_, kMaxPart);
      for (;;) {
        // Each round sends one packet of at most part bytes; Truncate then cuts the reserved room
        // to what read delivered.
        long_data_out_.Reset();
        ssize_t n = ::read(file.fd(), long_data_out_.Extend(part), part);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          refusal = Error("read " + file_name + ": " + std::strerror(errno));
          break;
        }
        if (n == 0) break;
        long_data_out_.Truncate(static_cast<size_t>(n));
        if (Error err = WritePacket(long_data_out_)) return err;
      }
    }
  }

  // Clears the room left by the last read, so that this packet is empty and marks the end of the
  // data.
  long_data_out_.Reset();
  if (Error err = WritePacket(long_data_out_)) return err;
  if (!refusal) return ReadOne(result, warnings, nullptr);
  ReadPacket();  // the server's answer to the aborted transfer
  return refusal;
}

}  // namespace db
