/*
 * Translates between raw payloads and plain structs or settings, keeping no state between calls.
 * Parsers run a PacketReader over a whole structure and check ok() once at the end, so values read
 * before that check may be zeros from a short packet. Builders only append, so the order of calls
 * is the order of bytes: PutResponsePrefix, then PutResponseRest, with flags from ClientFlags.
 * Parsers that return a string_view do not copy, so the payload must outlive the result.
 */
#include "protocol.hpp"

#include <string>

#include "auth.hpp"
#include "packet_reader.hpp"

namespace db::protocol {

const char kMalformedPacket[] = "malformed packet";

std::pair<Handshake, Error> ParseHandshake(std::string_view payload) {
  Handshake hs;
  if (payload.empty()) return {hs, Error(kMalformedPacket)};
  // Tested before the version, since 0xFF would otherwise pass as protocol version 255.
  if (static_cast<uint8_t>(payload[0]) == kErr) return {hs, ServerError(payload)};
  PacketReader r(payload);
  hs.protocol_version = r.U8();
  if (hs.protocol_version < kMinProtocolVersion) {
    return {hs,
            Error("unsupported protocol version " + std::to_string(hs.protocol_version) +
                  ". Version " + std::to_string(kMinProtocolVersion) + " or higher is required")};
  }
  r.NulString();  // server version
  hs.connection_id = r.U32();
  hs.scramble = std::string(r.Bytes(8));
  r.U8();  // filler
  hs.capabilities = r.U16();
  // A packet may end here, leaving the scramble at 8 bytes. Once anything follows, all 28 bytes of
  // the second part must be there.
  if (!r.ok()) return {Handshake{}, Error(kMalformedPacket)};
  if (!r.at_end()) {
    r.U8();   // character set
    r.U16();  // status
    r.U16();  // upper capability flags
    r.U8();   // scramble length
    r.Skip(10);
    // Makes the scramble 8 + 12 = 20 bytes; what comes after it is left unread.
    hs.scramble += r.Bytes(12);
    if (!r.ok()) return {Handshake{}, Error(kMalformedPacket)};
  }
  return {hs, Error()};
}

uint32_t ClientFlags(const ConnectionSettings& s, uint32_t server_capabilities) {
  uint32_t flags = kClientLongPassword | kClientLocalFiles | kClientProtocol41 |
                   kClientTransactions | kClientSecureConnection | kClientMultiResults |
                   kClientPluginAuth;
  if (s.client_found_rows) flags |= kClientFoundRows;
  // The one flag that depends on the server's offer; the others are sent whatever it announced.
  if (server_capabilities & kClientLongFlag) flags |= kClientLongFlag;
  // Must keep the same condition as PutResponseRest, which writes the database name only when
  // there is one: the flag tells the server to expect that field.
  if (!s.database.empty()) flags |= kClientConnectWithDb;
  if (s.tls != TlsMode::kOff) flags |= kClientSsl;
  if (s.multi_statements) flags |= kClientMultiStatements;
  return flags;
}

void PutResponsePrefix(PacketBuilder& out, uint32_t flags, uint8_t collation_id) {
  out.U32(flags);
  out.U32(0);  // maximum packet size: the server's
  out.U8(collation_id);
  // Pads to 4 + 4 + 1 + 23 = 32 bytes.
  out.Zeros(23);
}

void PutResponseRest(PacketBuilder& out, const ConnectionSettings& s, std::string_view scramble) {
  out.NulString(s.user);
  std::string answer = NativePasswordAnswer(s.password, scramble);
  // The length goes in a single byte, so an answer may have at most 255 bytes.
  out.U8(static_cast<uint8_t>(answer.size()));
  out.Bytes(answer);
  if (!s.database.empty()) out.NulString(s.database);
  out.NulString("mysql_native_password");
}

Error ServerError(std::string_view payload) {
  PacketReader r(payload);
  r.U8();
  uint16_t code = r.U16();
  if (!r.ok()) return Error(kMalformedPacket);
  std::string_view rest = r.Rest();
  std::string sql_state;
  // With code 1146, "#42S02No table" gives state 42S02 and the text "Error 1146: No table".
  // Without the '#', everything left is the message.
  if (!rest.empty() && rest[0] == '#') {
    if (rest.size() >= 6) sql_state = std::string(rest.substr(1, 5));
    // A marker with fewer than five characters after it is dropped whole, leaving state and
    // message empty.
    rest.remove_prefix(rest.size() >= 6 ? 6 : rest.size());
  }
  return Error::Server(code, std::move(sql_state),
                       "Error " + std::to_string(code) + ": " + std::string(rest));
}

std::pair<OkPacket, Error> ParseOk(std::string_view payload) {
  PacketReader r(payload);
  OkPacket ok;
  // Not checked, because two different first bytes are valid here.
  r.U8();
  ok.affected_rows = r.LenencInt();
  ok.last_insert_id = r.LenencInt();
  ok.status = r.U16();
  ok.warnings = r.U16();
  if (!r.ok()) return {OkPacket{}, Error(kMalformedPacket)};
  return {ok, Error()};
}

std::pair<uint16_t, Error> ParseEofStatus(std::string_view payload) {
  PacketReader r(payload);
  r.U8();
  r.U16();  // warnings
  const uint16_t status = r.U16();
  if (!r.ok()) return {0, Error(kMalformedPacket)};
  return {status, Error()};
}

std::string_view AuthSwitchPlugin(std::string_view payload) {
  if (payload.size() <= 1) return "mysql_old_password";
  PacketReader r(payload.substr(1));
  return r.NulStringOrRest();
}

std::string_view AuthSwitchData(std::string_view payload) {
  if (payload.size() <= 1) return {};
  PacketReader r(payload.substr(1));
  // Called only to move past the name; with no zero byte it takes everything, and Rest is then
  // empty.
  r.NulStringOrRest();
  return r.Rest();
}

void PutQuery(PacketBuilder& out, std::string_view text) {
  out.U8(kComQuery);
  out.Bytes(text);
}

void PutPrepare(PacketBuilder& out, std::string_view query) {
  out.U8(kComStmtPrepare);
  out.Bytes(query);
}

std::pair<PrepareOk, Error> ParsePrepareOk(std::string_view payload) {
  PacketReader r(payload);
  PrepareOk ok;
  const uint8_t first = r.U8();
  ok.statement_id = r.U32();
  ok.columns = r.U16();
  ok.params = r.U16();
  // An empty payload reads as first byte 0, which equals kOk, so ok() is needed as well.
  if (!r.ok() || first != kOk) return {PrepareOk{}, Error(kMalformedPacket)};
  return {ok, Error()};
}

void PutLongData(PacketBuilder& out, uint32_t statement_id, uint16_t param,
                 std::string_view piece) {
  out.U8(kComStmtSendLongData);
  out.U32(statement_id);
  out.U16(param);
  // No length is written: the piece runs to the end of the payload, so nothing may be appended
  // after it.
  out.Bytes(piece);
}

void PutCloseStatement(PacketBuilder& out, uint32_t statement_id) {
  out.U8(kComStmtClose);
  out.U32(statement_id);
}

void PutQuit(PacketBuilder& out) { out.U8(kComQuit); }

std::pair<uint64_t, Error> ParseColumnCount(std::string_view payload) {
  PacketReader r(payload);
  const uint64_t count = r.LenencInt();
  // Leftover bytes are refused too: FC 2C 01 is 300 columns, but one more byte makes it malformed.
  if (!r.ok() || !r.at_end()) return {0, Error(kMalformedPacket)};
  return {count, Error()};
}

std::pair<std::string_view, Error> ParseFirstColumn(std::string_view row) {
  PacketReader r(row);
  std::string_view value = r.LenencString();
  if (!r.ok()) return {{}, Error(kMalformedPacket)};
  return {value, Error()};
}

std::pair<std::string, Error> ParseWarning(std::string_view row) {
  PacketReader r(row);
  std::string_view level = r.LenencString();
  std::string_view code = r.LenencString();
  std::string_view message = r.LenencString();
  if (!r.ok()) return {{}, Error(kMalformedPacket)};
  std::string text;
  // Copies the three views, so the text outlives the row.
  text.append(level).append(" ").append(code).append(": ").append(message);
  return {text, Error()};
}

}  // namespace db::protocol
