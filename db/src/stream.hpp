// A connected byte stream to the server: the socket itself, or TLS over it. The
// connection reads and writes through this alone, whichever it is.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "db/error.hpp"

namespace db {

class Stream {
 public:
  virtual ~Stream() = default;

  // Receives at least one and at most n bytes. The end of the stream is an error.
  virtual std::pair<size_t, Error> Read(char* buf, size_t n) = 0;
  // Sends all of `data`, one packet, within the write limit.
  virtual Error Write(std::string_view data) = 0;
  // Without blocking: whether bytes wait to be read; an error when the peer has
  // closed the stream or reset it.
  virtual std::pair<bool, Error> Peek() = 0;
  // Whether bytes taken from the socket wait here still, which no poll of the
  // socket would show.
  virtual bool HoldsInput() = 0;
};

}  // namespace db
