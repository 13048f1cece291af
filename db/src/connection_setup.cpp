// Connection set-up: handshake, TLS, authentication, the packet limit and the
// session variables.
#include <string>

#include "collations.hpp"
#include "connection.hpp"
#include "log.hpp"
#include "protocol.hpp"

namespace db {
namespace {

// Failures while opening are reported as they stand: the access layer retries
// operations, not connection attempts.
Error Plain(const Error& err) { return err.WithKind(Error::Kind::kOther); }

}  // namespace

// One deadline, fixed before the first read, covers the handshake, TLS, authentication, the packet
// limit query and every session variable together, so a slow server cannot stretch the limit step
// by step. On failure the pointer is null and the half-opened connection is ended here.
std::pair<std::unique_ptr<Connection>, Error> Connection::Setup(
    std::unique_ptr<RawSocket> socket, const ConnectionSettings& s,
    std::string_view tls_server_name, std::chrono::nanoseconds setup_limit) {
  socket->SetDeadline(RawSocket::Clock::now() + setup_limit);
  std::unique_ptr<Connection> c(new Connection(std::move(socket), s));
  if (Error err = c->Handshake(tls_server_name)) {
    c->Fail(Error());  // nothing more is sent
    return {nullptr, Plain(err)};
  }
  Error err = c->ReadPacketLimit();
  if (!err) err = c->ApplySessionVariables();
  if (err) {
    c->Close();
    return {nullptr, Plain(err)};
  }
  // Without this reset, commands sent long after set-up would still run against the set-up
  // deadline.
  c->socket_->SetDeadline(RawSocket::Clock::time_point::max());
  c->opened_ = std::chrono::steady_clock::now();
  return {std::move(c), Error()};
}

Error Connection::Handshake(std::string_view tls_server_name) {
  auto [payload, err] = ReadPacket();
  if (err) return err;
  auto [hs, parse_err] = protocol::ParseHandshake(payload);
  if (parse_err) return parse_err;
  if (!(hs.capabilities & protocol::kClientProtocol41)) {
    return Error("MySQL server does not support required protocol 41+");
  }
  const bool tls = settings_.tls != TlsMode::kOff;
  // Any mode but kOff insists on TLS: the attempt ends here, before anything is sent, instead of
  // going on in plain text.
  if (tls && !(hs.capabilities & protocol::kClientSsl)) {
    return Error("TLS requested but server does not support TLS");
  }
  server_capabilities_ = hs.capabilities;
  session_id_ = hs.connection_id;
  std::optional<uint8_t> collation = CollationId(settings_.collation);
  if (!collation) return Error("unknown collation");
  const uint32_t flags = protocol::ClientFlags(settings_, server_capabilities_);

  // The prefix goes out in clear text to ask for TLS. Once stream_ points at the TLS session, the
  // response is built again from the start, prefix included, and this time carries the
  // credentials.
  if (tls) {
    out_.Reset();
    protocol::PutResponsePrefix(out_, flags, *collation);
    if (Error e = WritePacket(out_)) return e;
    auto [session, tls_err] = TlsSession::Start(*socket_, settings_.tls, tls_server_name);
    if (tls_err) return tls_err;
    tls_ = std::move(session);
    stream_ = tls_.get();
  }
  out_.Reset();
  protocol::PutResponsePrefix(out_, flags, *collation);
  protocol::PutResponseRest(out_, settings_, hs.scramble);
  if (Error e = WriteSecret()) return e;
  return Authenticate(hs.scramble);
}

Error Connection::ReadPacketLimit() {
  auto [value, err] = QueryValue("SELECT @@max_allowed_packet");
  if (err) return err;
  // At most 18 digits fit in 64 bits, so std::stoull below can neither throw nor overflow. An
  // empty or non-numeric answer counts as a malformed packet and fails the connection.
  if (value.empty() || value.size() > 18 ||
      value.find_first_not_of("0123456789") != std::string::npos) {
    return Fail(Error(protocol::kMalformedPacket));
  }
  const size_t max_allowed = std::stoull(value);
  // One byte below the server's maximum: 16777216 gives 16777215. Zero stays zero, since
  // subtracting would wrap to a huge limit.
  packet_limit_ = max_allowed > 0 ? max_allowed - 1 : 0;
  return Error();
}

Error Connection::ApplySessionVariables() {
  for (const auto& [name, value] : settings_.session_variables) {
    // A charset value is a list of preferences, tried until the server accepts one. For
    // "utf8mb4,utf8" the second SET NAMES is sent only if the first is refused; if all are
    // refused, the last error is returned.
    if (name == "charset") {
      Error last;
      size_t start = 0;
      for (;;) {
        size_t comma = value.find(',', start);
        std::string_view element = std::string_view(value).substr(start, comma - start);
        last = Query("SET NAMES " + std::string(element)).second;
        // A closed connection ends the search too, as further names could not be sent on it.
        if (!last || closed() || comma == std::string::npos) break;
        start = comma + 1;
      }
      if (last) return last;
    } else {
      if (Error err = Query("SET " + name + "=" + value).second) return err;
    }
  }
  return Error();
}

}  // namespace db
