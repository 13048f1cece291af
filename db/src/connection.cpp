// Connection: sending framed packets and reading the server's, sequence
// numbers, the receive buffer, and the commands that need no answer parsing of
// their own.
#include "connection.hpp"

#include <algorithm>
#include <cstring>

#include "log.hpp"
#include "protocol.hpp"

namespace db {

using protocol::kMalformedPacket;
using protocol::kMaxPacketSize;

namespace {

// The receive buffer's first size and the unit its growth is rounded to.
constexpr size_t kReadStep = 4096;

const char kTooLarge[] =
    "packet for query is too large. Try adjusting the 'max_allowed_packet' variable on the "
    "server";

}  // namespace

Connection::Connection(std::unique_ptr<RawSocket> socket, const ConnectionSettings& settings)
    : socket_(std::move(socket)),
      stream_(socket_.get()),
      settings_(settings),
      in_(kReadStep, '\0') {}

// Sends no COM_QUIT; Close does that.
Connection::~Connection() {
  EndTls();
  socket_->Close();
}

void Connection::EndTls() {
  // Repointed before the session is freed, so stream_ does not dangle.
  stream_ = socket_.get();
  tls_.reset();
}

std::pair<std::unique_ptr<Connection>, Error> Connection::Open(
    const ConnectionSettings& settings, std::chrono::steady_clock::time_point deadline) {
  ConnectionSettings bounded;
  const bool has_deadline = deadline != std::chrono::steady_clock::time_point::max();
  if (has_deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left.count() <= 0) {
      return {nullptr, Error("dial " + settings.network + " " + settings.address +
                             ": connect: i/o timeout")};
    }
    bounded = settings;
    // A dial timeout of zero or less sets no limit of its own, so the time left replaces it. With
    // 3 s left, a timeout of 10 s becomes 3 s and one of 1 s stays.
    if (bounded.dial_timeout.count() <= 0 || bounded.dial_timeout > left) {
      bounded.dial_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    }
  }
  const ConnectionSettings& s = has_deadline ? bounded : settings;
  auto [socket, err] = RawSocket::Dial(s);
  if (err) return {nullptr, err};
  std::string name;
  // Matches any network name that begins with "tcp"; for others the certificate name stays empty.
  if (s.network.rfind("tcp", 0) == 0) name = SplitHostPort(s.address).first.host;
  if (!has_deadline) return Setup(std::move(socket), s, name);
  // Measured again because dialling used some of the time. With 5 s left the set-up gets 5 s, with
  // 60 s it gets kSetupLimit.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      deadline - std::chrono::steady_clock::now());
  auto [conn, setup_err] =
      Setup(std::move(socket), s, name, std::min<std::chrono::nanoseconds>(kSetupLimit, left));
  if (conn) conn->socket_->SetDeadline(deadline);
  return {std::move(conn), setup_err};
}

// A failed close is only logged, so the caller sees the error that caused it.
Error Connection::Fail(Error err) {
  EndTls();
  if (Error close = socket_->Close()) DB_LOG(close.message());
  return err;
}

Error Connection::ReadFailure(Error err) {
  DB_LOG(err.message());
  return Fail(Error(err.message(), Error::Kind::kBadConnection));
}

// Keeps the ordinary kind, unlike ReadFailure, so the access layer does not take it as leave to
// retry elsewhere.
Error Connection::Malformed() { return Fail(Error(kMalformedPacket)); }

// Comes first in every command. Unread bytes mean an earlier answer was not read to its end, and
// the new command would take them for its own; numbering restarts at 0 as the protocol asks of
// each command.
Error Connection::BeginCommand() {
  if (socket_->closed()) {
    DB_LOG("invalid connection");
    return Error("invalid connection", Error::Kind::kBadConnection);
  }
  if (in_end_ != in_begin_) {
    DB_LOG("busy buffer");
    return Fail(Error("busy buffer", Error::Kind::kBadConnection));
  }
  sequence_ = 0;
  out_.Reset();
  return Error();
}

Error Connection::CheckIdle(bool polled) {
  if (socket_->closed()) {
    DB_LOG("invalid connection");
    return Error("invalid connection", Error::Kind::kBadConnection);
  }
  // The stream is asked as well as the buffer, since a TLS session may hold bytes already taken
  // from the socket, which a poll cannot see.
  if (polled && in_end_ == in_begin_ && !stream_->HoldsInput()) return Error();
  auto [has_data, err] = stream_->Peek();
  // The server speaks only when asked, so anything waiting here would be read as the answer to the
  // next command.
  if (!err && (has_data || in_end_ != in_begin_)) {
    err = Error("unexpected data from the server on an idle connection");
  }
  if (!err) return Error();
  DB_LOG(err.message());
  return Fail(Error(err.message(), Error::Kind::kBadConnection));
}

Error Connection::WriteCommand(PacketBuilder& packet) {
  // Checked before anything is written, so the connection stays usable after this error.
  if (packet.payload_size() > packet_limit_) return Error(kTooLarge);
  return WritePacket(packet);
}

Error Connection::WritePacket(PacketBuilder& packet) {
  const size_t count = packet.Seal(sequence_);
  for (size_t i = 0; i < count; ++i) {
    if (Error err = stream_->Write(packet.Packet(i))) {
      DB_LOG(err.message());
      return Fail(Error(err.message(), Error::Kind::kBadConnection));
    }
  }
  return Error();
}

// Makes at least `want` unread bytes available from in_begin_. It may move or reallocate the
// buffer, so pointers and views into in_ do not outlive a call.
Error Connection::Fill(size_t want) {
  if (in_end_ - in_begin_ >= want) return Error();
  if (in_begin_ > 0) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  // Rounded up to whole steps: 5000 gives 8192. For 100000 the target is 102400, reached from 4096
  // by doubling to 65536 and then capped.
  const size_t target = (want + kReadStep - 1) / kReadStep * kReadStep;
  while (in_end_ < want) {
    if (in_end_ == in_.size()) {
      // Grown as bytes arrive, not as the header announces: a length the
      // server never delivers costs no memory.
      in_.resize(std::min(target, std::max(2 * in_.size(), in_.size() + kReadStep)));
    }
    // Asks for all the free space, so the start of later packets may come along; it stays buffered
    // for the next call.
    auto [n, err] = stream_->Read(in_.data() + in_end_, in_.size() - in_end_);
    if (err) {
      in_begin_ = in_end_ = 0;
      return ReadFailure(err);
    }
    in_end_ += n;
  }
  return Error();
}

// Returns one whole payload, joined if it came in parts. The view points into in_ or joined_ and
// holds only until the next read. It is never empty on success, so callers may look at its first
// byte unchecked.
std::pair<std::string_view, Error> Connection::ReadPacket() {
  bool joining = false;
  for (;;) {
    if (Error err = Fill(4)) return {{}, err};
    const auto* h = reinterpret_cast<const uint8_t*>(in_.data() + in_begin_);
    // Three bytes, lowest first: 05 01 00 is 5 + 256 = 261. Size and sequence are copied out here
    // because the next Fill may move the header.
    const size_t size = h[0] | (h[1] << 8) | (static_cast<size_t>(h[2]) << 16);
    const uint8_t seq = h[3];
    if (seq != sequence_) {
      Error err(seq > sequence_ ? "commands out of sync. Did you run multiple statements at once?"
                                : "commands out of sync. You can't run this command now");
      in_begin_ = in_end_ = 0;
      return {{}, Fail(err)};
    }
    // One byte wide, so it wraps from 255 to 0 as the protocol's numbers do.
    ++sequence_;
    // While joining, an empty packet is valid: it ends a payload whose length is an exact multiple
    // of kMaxPacketSize.
    if (size == 0 && !joining) {
      DB_LOG(kMalformedPacket);
      in_begin_ = in_end_ = 0;
      return {{}, Fail(Error(kMalformedPacket, Error::Kind::kBadConnection))};
    }
    // The header is counted again because in_begin_ moves only once the whole packet is there.
    if (Error err = Fill(4 + size)) return {{}, err};
    std::string_view payload(in_.data() + in_begin_ + 4, size);
    in_begin_ += 4 + size;
    // Resetting the offsets leaves the bytes in place, so payload stays valid, and saves the next
    // Fill a move.
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
    if (!joining && size < kMaxPacketSize) return {payload, Error()};
    if (!joining) joined_.clear();
    // Tested before appending, so joined_ does not grow past the limit. With a limit of 0 the
    // first full-size packet already fails.
    if (joined_.size() + payload.size() > join_limit_) {
      in_begin_ = in_end_ = 0;
      return {{}, Malformed()};
    }
    joined_.append(payload);
    joining = true;
    // A packet below the maximum ends the run: kMaxPacketSize + 10 bytes come as one full packet
    // and one of 10.
    if (size < kMaxPacketSize) return {joined_, Error()};
  }
}

std::pair<PreparedStatement, Error> Connection::Prepare(std::string_view query) {
  if (Error err = BeginCommand()) return {{}, err};
  protocol::PutPrepare(out_, query);
  if (Error err = WriteCommand(out_)) return {{}, err};

  auto [payload, err] = ReadPacket();
  if (err) return {{}, err};
  // A refusal by the server is a complete answer, so the connection stays open.
  if (static_cast<uint8_t>(payload[0]) == protocol::kErr) {
    return {{}, protocol::ServerError(payload)};
  }
  auto [ok, parse_err] = protocol::ParsePrepareOk(payload);
  if (parse_err) return {{}, Malformed()};
  // The parameter and column definitions are not used but must be read, or the next BeginCommand
  // would find them and give the connection up. A count of zero has no list and no end packet, so
  // reading then would wait for nothing.
  if (ok.params > 0) {
    if (Error e = ReadUntilEof(nullptr)) return {{}, e};
  }
  if (ok.columns > 0) {
    if (Error e = ReadUntilEof(nullptr)) return {{}, e};
  }
  return {PreparedStatement{ok.statement_id, ok.params, ok.columns}, Error()};
}

std::pair<ExecResult, Error> Connection::Query(std::string_view text) {
  if (Error err = BeginCommand()) return {{}, err};
  protocol::PutQuery(out_, text);
  if (Error err = WriteCommand(out_)) return {{}, err};
  return ReadResult();
}

// Reports no error: if the write fails the connection is closed, and the next command finds that
// out.
void Connection::CloseStatement(uint32_t id) {
  if (BeginCommand()) return;
  protocol::PutCloseStatement(out_, id);
  WriteCommand(out_);
}

void Connection::Close() {
  if (socket_->closed()) return;
  // When BeginCommand fails it has already given the connection up, so no COM_QUIT is tried.
  if (!BeginCommand()) {
    protocol::PutQuit(out_);
    WritePacket(out_);
  }
  // Only after COM_QUIT, which has to travel through the TLS session.
  EndTls();
  if (Error err = socket_->Close()) DB_LOG(err.message());
}

}  // namespace db
