// Messages of the client/server protocol, built and parsed apart from any socket:
// the handshake and its response, the commands, and the server's answers. The
// execute command is in execute_packet.hpp. Builders append a whole payload to
// an empty PacketBuilder; parsers read one payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "db/connection_settings.hpp"
#include "db/error.hpp"
#include "packet_builder.hpp"

namespace db::protocol {

// Capability flags.
inline constexpr uint32_t kClientLongPassword = 0x1;
inline constexpr uint32_t kClientFoundRows = 0x2;
inline constexpr uint32_t kClientLongFlag = 0x4;
inline constexpr uint32_t kClientConnectWithDb = 0x8;
inline constexpr uint32_t kClientLocalFiles = 0x80;
inline constexpr uint32_t kClientProtocol41 = 0x200;
inline constexpr uint32_t kClientSsl = 0x800;
inline constexpr uint32_t kClientTransactions = 0x2000;
inline constexpr uint32_t kClientSecureConnection = 0x8000;
inline constexpr uint32_t kClientMultiStatements = 0x10000;
inline constexpr uint32_t kClientMultiResults = 0x20000;
inline constexpr uint32_t kClientPluginAuth = 0x80000;

inline constexpr uint16_t kServerMoreResultsExist = 0x0008;

// Commands.
inline constexpr uint8_t kComQuit = 0x01;
inline constexpr uint8_t kComQuery = 0x03;
inline constexpr uint8_t kComStmtPrepare = 0x16;
inline constexpr uint8_t kComStmtExecute = 0x17;
inline constexpr uint8_t kComStmtSendLongData = 0x18;
inline constexpr uint8_t kComStmtClose = 0x19;

// First bytes of answers.
inline constexpr uint8_t kOk = 0x00;
inline constexpr uint8_t kLocalFile = 0xFB;
inline constexpr uint8_t kEof = 0xFE;  // also the authentication switch request
inline constexpr uint8_t kErr = 0xFF;

// Parameter types of the binary protocol.
inline constexpr uint8_t kTypeTiny = 0x01;
inline constexpr uint8_t kTypeDouble = 0x05;
inline constexpr uint8_t kTypeNull = 0x06;
inline constexpr uint8_t kTypeLongLong = 0x08;
inline constexpr uint8_t kTypeString = 0xFE;

inline constexpr uint32_t kMaxPacketSize = PacketBuilder::kMaxPayload;
inline constexpr uint8_t kMinProtocolVersion = 10;

extern const char kMalformedPacket[];

struct Handshake {
  uint8_t protocol_version = 0;
  uint32_t capabilities = 0;   // the lower 16 bits the server offers
  uint32_t connection_id = 0;  // the server's id of this session
  std::string scramble;        // 8 bytes, or 20 when the second part was sent
};

// The server's first packet: its error packet, a protocol version below 10 and a
// short packet are errors; capability checks are the caller's.
std::pair<Handshake, Error> ParseHandshake(std::string_view payload);

// The capability flags the client sends for these settings.
uint32_t ClientFlags(const ConnectionSettings& settings, uint32_t server_capabilities);

// The first 32 bytes of the handshake response, which alone form the TLS request.
void PutResponsePrefix(PacketBuilder& out, uint32_t flags, uint8_t collation_id);

// The whole handshake response after the prefix of PutResponsePrefix.
void PutResponseRest(PacketBuilder& out, const ConnectionSettings& settings,
                     std::string_view scramble);

// An error packet as the server error "Error %d: %s"; "malformed packet" when short.
Error ServerError(std::string_view payload);

struct OkPacket {
  uint64_t affected_rows = 0;
  uint64_t last_insert_id = 0;
  uint16_t status = 0;
  uint16_t warnings = 0;
};

// An OK packet (first byte 0x00, or 0xFE at the end of authentication).
std::pair<OkPacket, Error> ParseOk(std::string_view payload);

// An end-of-data packet: first byte 0xFE and fewer than 9 bytes.
inline bool IsEof(std::string_view payload) {
  return !payload.empty() && static_cast<uint8_t>(payload[0]) == kEof && payload.size() < 9;
}

// The status flags of an end-of-data packet; an error when it holds none.
std::pair<uint16_t, Error> ParseEofStatus(std::string_view payload);

// The plugin an authentication switch request (first byte 0xFE) names; the
// pre-4.1 method when the request is the bare byte.
std::string_view AuthSwitchPlugin(std::string_view payload);

// The method's data in an authentication switch request: what follows the
// zero byte after the plugin name (empty when there is none).
std::string_view AuthSwitchData(std::string_view payload);

// First byte of a packet that carries more data of the authentication method.
inline constexpr uint8_t kAuthMoreData = 0x01;

// COM_QUERY: the statement's text.
void PutQuery(PacketBuilder& out, std::string_view text);

// COM_STMT_PREPARE: the statement's text.
void PutPrepare(PacketBuilder& out, std::string_view query);

struct PrepareOk {
  uint32_t statement_id = 0;
  uint16_t columns = 0;
  uint16_t params = 0;
};

// The answer to a prepare when its first byte is 0x00: what is read is the
// statement id and the counts; the definitions come as packets of their own,
// parameters first, each list ended by an end-of-data packet when not empty.
std::pair<PrepareOk, Error> ParsePrepareOk(std::string_view payload);

// COM_STMT_SEND_LONG_DATA: a piece of the value of parameter `param`.
void PutLongData(PacketBuilder& out, uint32_t statement_id, uint16_t param, std::string_view piece);

// COM_STMT_CLOSE, which the server does not answer.
void PutCloseStatement(PacketBuilder& out, uint32_t statement_id);

// COM_QUIT.
void PutQuit(PacketBuilder& out);

// The first packet of a result set: the column count, alone in the packet.
std::pair<uint64_t, Error> ParseColumnCount(std::string_view payload);

// The first column of a text row; a NULL reads as the empty text.
std::pair<std::string_view, Error> ParseFirstColumn(std::string_view row);

// A row of SHOW WARNINGS as "Level Code: Message"; a NULL reads as the empty text.
std::pair<std::string, Error> ParseWarning(std::string_view row);

}  // namespace db::protocol
