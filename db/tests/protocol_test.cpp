// Packet reading and framing, commands, server messages, date-time texts and the
// execute encoding: everything that needs no socket.
#include "protocol.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "auth.hpp"
#include "execute_packet.hpp"
#include "packet_reader.hpp"

// Packets are written as the bytes stand on the wire, a field a string piece.
// clang-format off

namespace db {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

// Gives n as the three little-endian length bytes that open a packet header: 300 is 0x12C and
// becomes 2C 01 00. The braces build the string from single characters, so zero bytes stay in it.
// Bits above the lowest 24 are dropped.
std::string Le3(size_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
          static_cast<char>((n >> 16) & 0xFF)};
}

TEST(PacketReaderTest, ShortReadsFailWithoutReadingPastTheEnd) {
  struct Case {
    // A literal without the s suffix ends at its first zero byte here, so data that holds one, as
    // "abc\0d"s does, needs the suffix.
    std::string data;
    std::function<void(PacketReader&)> read;
    bool ok;
  };
  // The first byte of a length-encoded integer tells how many follow: 0xFC two, 0xFD three, 0xFE
  // eight, while 0xFF is no length. FC 01 01 is therefore 0x101, and FE with seven bytes is one
  // short. FC FF FF announces 65535 bytes where three stand. Literals such as "\x05" "abc" are
  // split because a, b and c would otherwise be read as more hex digits.
  const std::vector<Case> cases = {
      {"\x01", [](PacketReader& r) { r.U16(); }, false},
      {"\x01\x02", [](PacketReader& r) { EXPECT_EQ(r.U16(), 0x0201); }, true},
      {"\x01\x02\x03", [](PacketReader& r) { r.U32(); }, false},
      {"\xFC\x01", [](PacketReader& r) { r.LenencInt(); }, false},
      {"\xFC\x01\x01", [](PacketReader& r) { EXPECT_EQ(r.LenencInt(), 0x101u); }, true},
      {"\xFD\x01\x02", [](PacketReader& r) { r.LenencInt(); }, false},
      {"\xFE\x01\x02\x03\x04\x05\x06\x07", [](PacketReader& r) { r.LenencInt(); }, false},
      {"\xFF", [](PacketReader& r) { r.LenencInt(); }, false},
      {"", [](PacketReader& r) { r.LenencInt(); }, false},
      {"\x05" "abc", [](PacketReader& r) { r.LenencString(); }, false},
      {"\xFC\xFF\xFF" "abc", [](PacketReader& r) { r.LenencString(); }, false},
      {"\x03" "abc", [](PacketReader& r) { EXPECT_EQ(r.LenencString(), "abc"); }, true},
      {"abc", [](PacketReader& r) { r.NulString(); }, false},
      {"abc\0d"s, [](PacketReader& r) { EXPECT_EQ(r.NulString(), "abc"); }, true},
      {"abc", [](PacketReader& r) { EXPECT_EQ(r.NulStringOrRest(), "abc"); }, true},
      {"ab", [](PacketReader& r) { r.Bytes(3); }, false},
  };
  // Each case gets a reader of its own, because a failed read leaves ok() false for good. The
  // lambda compares the value where one is due, and the loop compares only whether the read
  // succeeded.
  for (const Case& c : cases) {
    PacketReader r(c.data);
    c.read(r);
    EXPECT_EQ(r.ok(), c.ok) << "data of " << c.data.size() << " bytes";
  }
}

TEST(PacketReaderTest, NullMarkerAndStickyFailure) {
  const std::string data = "\xFB\x01";
  PacketReader r(data);
  bool is_null = false;
  // 0xFB in place of a length marks a null string. It takes one byte and is no failure, so the
  // next read finds the 1 behind it.
  EXPECT_TRUE(r.LenencString(&is_null).empty());
  EXPECT_TRUE(is_null);
  EXPECT_EQ(r.U8(), 1);
  EXPECT_TRUE(r.at_end());
  // A read past the end gives 0, which a packet may also hold, so only ok() tells the two apart.
  // From here on later reads give zero or empty results.
  EXPECT_EQ(r.U8(), 0);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.Rest().empty());
  EXPECT_EQ(r.U64(), 0u);
}

TEST(ServerMessagesTest, ErrorPackets) {
  struct Case {
    std::string packet;
    std::string message;
    uint16_t server_errno;
    std::string sql_state;
  };
  // After 0xFF stands the error number, low byte first: 15 04 is 0x0415, or 1045. A "#" then opens
  // a five-character state, which is taken out of the message. With the number cut short the
  // packet counts as malformed and the number stays 0.
  const std::vector<Case> cases = {
      {"\xFF\x15\x04#28000Access denied"s, "Error 1045: Access denied", 1045, "28000"},
      // Before the capabilities are agreed a server sends no SQLSTATE.
      {"\xFF\x10\x04Too many connections"s, "Error 1040: Too many connections", 1040, ""},
      // A message that merely starts with "#" and is too short for a state.
      {"\xFF\x9c\x04#08S"s, "Error 1180: ", 1180, ""},
      // Not the server's error: no number to act on.
      {"\xFF\x15"s, "malformed packet", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Error err = protocol::ServerError(c.packet);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(err.server_errno(), c.server_errno);
    EXPECT_EQ(err.sql_state(), c.sql_state);
  }
  // Kept when the error changes kind on its way up.
  const Error lost = Error::AnswerLost(protocol::ServerError("\xFF\x9c\x04#HY000Got error"s), 9,
                                       std::chrono::steady_clock::time_point{});
  EXPECT_TRUE(lost.is_answer_lost());
  EXPECT_EQ(lost.server_errno(), 1180);
  EXPECT_EQ(lost.WithKind(Error::Kind::kOther).sql_state(), "HY000");
  EXPECT_EQ(Error("Error 1062: Duplicate entry").server_errno(), 0) << "text is never parsed";
}

TEST(ServerMessagesTest, HandshakeChecks) {
  // In order: version, server version text, four-byte connection id, the first 8 scramble bytes
  // with a filler, and the lower capability flags 00 82, which are 0x8200. Then come character
  // set, status, upper flags, the scramble length 0x15, ten reserved bytes, the other 12 scramble
  // bytes with a zero, and the plugin name. The result joins 8 and 12 bytes into 20 and leaves the
  // closing zero out.
  const std::string full = "\x0a" "5.5.5-x\0"s + "\x01\x00\x00\x00" "abcdefgh\0"s + "\x00\x82"s +
                           "\x21\x02\x00\x00\x00\x15"s + std::string(10, '\0') +
                           "ijklmnopqrst\0mysql_native_password\0"s;
  auto [hs, err] = protocol::ParseHandshake(full);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(hs.scramble, "abcdefghijklmnopqrst");
  EXPECT_EQ(hs.capabilities, 0x8200u);

  // A server whose handshake ends after the lower capability flags: 8-byte scramble.
  auto [old, old_err] = protocol::ParseHandshake(full.substr(0, 1 + 8 + 4 + 9 + 2));
  ASSERT_FALSE(old_err);
  EXPECT_EQ(old.scramble, "abcdefgh");

  // The cuts fall in different fields: 12 is inside the connection id, 20 inside the first
  // scramble part, 23 halfway through the lower flags. A packet of exactly 24 bytes is accepted
  // above, but once more follows it must be whole, so 30 and 40, which lack the second scramble
  // part, fail.
  for (size_t cut : {0u, 1u, 5u, 12u, 20u, 23u, 30u, 40u}) {
    EXPECT_EQ(protocol::ParseHandshake(full.substr(0, cut)).second.message(), "malformed packet")
        << cut;
  }
  // The version is judged before the other fields: this packet is far too short as well, yet the
  // message names the version.
  EXPECT_EQ(protocol::ParseHandshake("\x09" "x").second.message(),
            "unsupported protocol version 9. Version 10 or higher is required");
  // A server may refuse a connection with an error packet in place of its handshake, and the
  // caller then gets the server's own message.
  EXPECT_EQ(protocol::ParseHandshake("\xFF\x10\x04" "Too many"s).second.message(),
            "Error 1040: Too many");
}

TEST(AuthTest, AnswersHaveTheirSizesAndNothingForAnEmptyPassword) {
  EXPECT_EQ(NativePasswordAnswer("", "abcdefghijklmnopqrst"), "");
  EXPECT_EQ(NativePasswordAnswer("pw", "abcdefghijklmnopqrst").size(), 20u);
  // The scrambles differ only in their last byte, so this shows that the 20th byte takes part as
  // well.
  EXPECT_NE(NativePasswordAnswer("pw", "abcdefghijklmnopqrst"),
            NativePasswordAnswer("pw", "abcdefghijklmnopqrsu"));
  EXPECT_EQ(OldPasswordAnswer("", "abcdefgh"), "");
  // Only the first 8 bytes of the scramble take part.
  EXPECT_EQ(OldPasswordAnswer("pw", "abcdefghXYZ"), OldPasswordAnswer("pw", "abcdefgh"));
  EXPECT_EQ(OldPasswordAnswer("pw", "abcdefgh").size(), 8u);
}

// The wire bytes of a payload sealed from sequence `seq` on.
std::string Sealed(PacketBuilder& out, uint8_t seq, uint8_t* next = nullptr,
                   size_t* count = nullptr) {
  // Sealing comes first, since it fixes how many packets there are and gives each its header.
  // Packet(i) is then header and payload part together.
  const size_t n = out.Seal(seq);
  std::string wire;
  for (size_t i = 0; i < n; ++i) wire += out.Packet(i);
  // Seal advances seq past the last packet it numbered, so seq must be read after the call.
  if (next) *next = seq;
  if (count) *count = n;
  return wire;
}

TEST(CommandsTest, BytesOnTheWire) {
  struct Case {
    const char* name;
    std::function<void(PacketBuilder&)> build;
    std::string wire;  // from sequence 0
  };
  // The first four bytes are the header, a three-byte length and the sequence number 0, and the
  // command byte follows. Numbers go low byte first: for the long data, 0x04030201 becomes 01 02
  // 03 04 and 0x0102 becomes 02 01, and the length is 1 + 4 + 2 + 3 = 10. "DO ?" stands apart
  // because its D would join the hex escape before it.
  const std::vector<Case> cases = {
      {"query", [](PacketBuilder& b) { protocol::PutQuery(b, "SELECT 1"); },
       "\x09\x00\x00\x00\x03SELECT 1"s},
      {"empty query", [](PacketBuilder& b) { protocol::PutQuery(b, ""); }, "\x01\x00\x00\x00\x03"s},
      {"prepare", [](PacketBuilder& b) { protocol::PutPrepare(b, "DO ?"); },
       "\x05\x00\x00\x00\x16"s + "DO ?"},
      {"long data",
       [](PacketBuilder& b) { protocol::PutLongData(b, 0x04030201, 0x0102, "\x00xy"s); },
       "\x0A\x00\x00\x00\x18\x01\x02\x03\x04\x02\x01\x00xy"s},
      {"close statement", [](PacketBuilder& b) { protocol::PutCloseStatement(b, 0x0A0B0C0D); },
       "\x05\x00\x00\x00\x19\x0D\x0C\x0B\x0A"s},
      {"quit", [](PacketBuilder& b) { protocol::PutQuit(b); }, "\x01\x00\x00\x00\x01"s},
  };
  for (const Case& c : cases) {
    PacketBuilder out;
    c.build(out);
    EXPECT_EQ(Sealed(out, 0), c.wire) << c.name;
  }
}

TEST(PacketBuilderTest, SplitsAt16MegabytesAndNumbersEachPart) {
  // The largest length that three bytes can hold. A part of just this size tells the receiver that
  // another follows, so the last part must be shorter, if need be empty.
  constexpr size_t kMax = 0xFFFFFF;
  struct Case {
    size_t payload;
    std::vector<size_t> parts;
  };
  const std::vector<Case> cases = {
      {0, {0}},
      {kMax - 1, {kMax - 1}},
      {kMax, {kMax, 0}},  // an exact multiple ends with an empty packet
      {kMax + 1, {kMax, 1}},
      {2 * kMax, {kMax, kMax, 0}},
      {2 * kMax + 5, {kMax, kMax, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    PacketBuilder out;
    // Bytes that tell their position, so that a part out of place shows.
    char* p = out.Extend(c.payload);
    // 251 does not divide the part size: 16777215 % 251 is 124, so the second part starts with 124
    // and not with 0. With a divisor such as 255 every full part would look alike, and a swap
    // would go unseen.
    for (size_t i = 0; i < c.payload; ++i) p[i] = static_cast<char>(i % 251);
    uint8_t next = 0;
    size_t count = 0;
    // Starting at 254 makes three parts carry 254, 255 and 0 and leaves 1 as the next number.
    const std::string wire = Sealed(out, 254, &next, &count);
    ASSERT_EQ(count, c.parts.size());
    EXPECT_EQ(next, static_cast<uint8_t>(254 + c.parts.size())) << "numbers wrap past 255";
    size_t at = 0, offset = 0;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      const size_t n = c.parts[i];
      EXPECT_EQ(wire.substr(at, 4), Le3(n) + static_cast<char>(254 + i)) << "packet " << i;
      EXPECT_EQ(out.Packet(i).size(), 4 + n);
      bool in_order = true;
      // One flag for the whole part, left at the first wrong byte, avoids millions of separate
      // expectations.
      for (size_t k = 0; k < n && in_order; ++k) {
        in_order = wire[at + 4 + k] == static_cast<char>((offset + k) % 251);
      }
      EXPECT_TRUE(in_order) << "packet " << i;
      // The two positions drift apart by four bytes a packet: at counts headers, offset only
      // payload.
      at += 4 + n;
      offset += n;
    }
    EXPECT_EQ(at, wire.size());
  }
}

TEST(ServerMessagesTest, AnswersToCommands) {
  // Status 0, then the statement id in four bytes and the columns and parameters in two each. That
  // makes nine bytes needed: eight fail, and so does a first byte other than 0.
  auto [ok, err] = protocol::ParsePrepareOk("\x00\x01\x02\x03\x04\x05\x00\x06\x00\x00\x00\x00"s);
  ASSERT_FALSE(err);
  EXPECT_EQ(ok.statement_id, 0x04030201u);
  EXPECT_EQ(ok.columns, 5);
  EXPECT_EQ(ok.params, 6);
  // Filler and warnings are not needed.
  EXPECT_FALSE(protocol::ParsePrepareOk("\x00\x01\x00\x00\x00\x00\x00\x00\x00"s).second);
  EXPECT_TRUE(protocol::ParsePrepareOk("\x00\x01\x00\x00\x00\x00\x00\x00"s).second);
  EXPECT_TRUE(protocol::ParsePrepareOk("\x01\x01\x00\x00\x00\x00\x00\x00\x00"s).second);

  EXPECT_EQ(protocol::ParseColumnCount("\x03").first, 3u);
  EXPECT_EQ(protocol::ParseColumnCount("\xFC\x2C\x01"s).first, 300u);
  EXPECT_TRUE(protocol::ParseColumnCount("\x01\x00"s).second) << "nothing may follow";
  EXPECT_TRUE(protocol::ParseColumnCount("\xFC\x01"s).second);

  // The status follows the marker and a two-byte warning count, so 0A 00 at the end is 0x000A and
  // three bytes are too few.
  EXPECT_EQ(protocol::ParseEofStatus("\xFE\x00\x00\x0A\x00"s).first, 0x0A);
  EXPECT_TRUE(protocol::ParseEofStatus("\xFE\x00\x00"s).second);

  // Only the first column is taken, and the second, "x", is left unread. A null column gives empty
  // text, but a length beyond the data is an error.
  EXPECT_EQ(protocol::ParseFirstColumn("\x02"
                                       "42\x01x"s)
                .first,
            "42");
  EXPECT_EQ(protocol::ParseFirstColumn("\xFB"s).first, "");
  EXPECT_TRUE(protocol::ParseFirstColumn("\x05"
                                         "42"s)
                  .second);

  // Level, code and message are three length-encoded columns. A null code leaves its place empty,
  // hence the space before the colon in "Note : x".
  EXPECT_EQ(protocol::ParseWarning("\x07Warning\x04"
                                   "1265\x03"
                                   "abc"s)
                .first,
            "Warning 1265: abc");
  EXPECT_EQ(protocol::ParseWarning("\x04Note\xFB\x01x"s).first, "Note : x");
  EXPECT_TRUE(protocol::ParseWarning("\x04Note\x01"s).second);

  // A bare marker, with no plugin name, asks for the old password method. Otherwise the name runs
  // to the first zero byte, or to the end of the packet when there is none.
  EXPECT_EQ(protocol::AuthSwitchPlugin("\xFE"), "mysql_old_password");
  EXPECT_EQ(protocol::AuthSwitchPlugin("\xFEmysql_clear_password\0data"s), "mysql_clear_password");
  EXPECT_EQ(protocol::AuthSwitchPlugin("\xFEunterminated"), "unterminated");
}

// Builds a UTC time. The clock parts are added as durations, so hour 24 would carry into the next
// day.
DateTime At(int y, int mo, int d, int h, int mi, int s, microseconds us = {}) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + us;
}

TEST(DateTimeTextTest, FractionsZonesAndTheZeroTime) {
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  const system_clock::time_point full_second = sys_days{year{2024} / 3 / 5} + hours{7};
  struct Case {
    DateTime t;
    const date::time_zone* loc;
    std::string text;
  };
  // Fractions lose their trailing zeros, so 60 microseconds print as .00006, and nanoseconds are
  // cut, not rounded. The zero time lies at the start of year 1 but prints as 0000-00-00 in any
  // zone given here, and one second later is an ordinary time. Half a second before 1970 must
  // round down to 23:59:59 and leave .5, although the count since the epoch is negative. Berlin
  // adds two hours in July and one in January, which moves 23:30 into the next day.
  const std::vector<Case> cases = {
      {At(2024, 3, 5, 7, 8, 9), nullptr, "2024-03-05 07:08:09"},
      {At(2024, 3, 5, 7, 8, 9, milliseconds{120}), nullptr, "2024-03-05 07:08:09.12"},
      {At(2024, 3, 5, 7, 8, 9, microseconds{1}), nullptr, "2024-03-05 07:08:09.000001"},
      {Value(full_second - nanoseconds{1}).date_time(), nullptr, "2024-03-05 06:59:59.999999"},
      {Value(full_second + nanoseconds{999}).date_time(), nullptr, "2024-03-05 07:00:00"},
      {kZeroTime, nullptr, "0000-00-00"},
      {kZeroTime + seconds{1}, nullptr, "0001-01-01 00:00:01"},
      {At(9999, 12, 31, 23, 59, 59, microseconds{999999}), nullptr, "9999-12-31 23:59:59.999999"},
      {At(10000, 1, 2, 3, 4, 5, microseconds{60}), nullptr, "10000-01-02 03:04:05.00006"},
      {At(-1, 12, 31, 23, 59, 59), nullptr, "-001-12-31 23:59:59"},
      {At(1969, 12, 31, 23, 59, 59, milliseconds{500}), nullptr, "1969-12-31 23:59:59.5"},
      {At(2024, 7, 1, 12, 0, 0), berlin, "2024-07-01 14:00:00"},
      {At(2024, 1, 1, 23, 30, 0, milliseconds{120}), berlin, "2024-01-02 00:30:00.12"},
      {kZeroTime, berlin, "0000-00-00"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDateTime(c.t, c.loc), c.text);
}

// Encodes the arguments for statement 0x04030201 and returns the payload without packet header.
// The indexes of values too long for the packet go to long_args, or are dropped when the caller
// passes none. The copy outlives the builder.
std::string Encode(const std::vector<Value>& args, size_t limit = 16777215,
                   std::vector<uint16_t>* long_args = nullptr) {
  PacketBuilder out;
  std::vector<uint16_t> ignored;
  EncodeExecute(out, 0x04030201, args, limit, nullptr, long_args ? long_args : &ignored);
  return std::string(out.payload());
}

// The command byte 0x17, the statement id low byte first, a zero flags byte and the iteration
// count 1 in four bytes: ten bytes in all.
const std::string kHead = "\x17\x01\x02\x03\x04\x00\x01\x00\x00\x00"s;

TEST(ExecuteEncodingTest, TheInsertOfAReading) {
  const DateTime now = At(2024, 3, 5, 7, 8, 9, milliseconds{120});
  const std::string time = "\x16" "2024-03-05 07:08:09.12";
  // Four arguments need one null-bitmap byte, here 0, and 01 says that types follow, two bytes
  // each: FE for text, 05 for double. Times travel as text, 0x16 being its 22 characters, and 21.5
  // as the eight bytes of 0x4035800000000000, low byte first.
  EXPECT_EQ(Encode({now, now, "sensor-1", 21.5}),
            kHead + "\x00\x01\xFE\x00\xFE\x00\xFE\x00\x05\x00"s + time + time + "\x08sensor-1" +
                "\x00\x00\x00\x00\x00\x80\x35\x40"s);
}

TEST(ExecuteEncodingTest, KindsNullBitmapAndLengths) {
  const std::string tag251(251, 't');
  // Arguments 0, 7 and 9 are null: bits 0 and 7 make 0x81, and bit 9 is bit 1 of the second byte,
  // 0x02. Nulls have a type but no value bytes, and a null pointer wins over the length 3 given
  // with it. 1ULL << 63 is beyond a signed 64-bit integer and goes as its 19 digits. The tag has
  // 251 characters because that is the first length needing the FC prefix, and the float widens to
  // a double.
  const std::vector<Value> args = {
      nullptr, int64_t{-2}, true, Value::Bytes("\x00\x01"s), 1ULL << 63, "", tag251,
      Value::Bytes(nullptr, 3), 2.5f, static_cast<const Value*>(nullptr)};
  const std::string expected =
      kHead + "\x81\x02"s + "\x01" +
      "\x06\x00\x08\x00\x01\x00\xFE\x00\xFE\x00\xFE\x00\xFE\x00\x06\x00\x05\x00\x06\x00"s +
      "\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s + "\x01" + "\x02\x00\x01"s + "\x13" +
      "9223372036854775808" + "\x00"s + "\xFC\xFB\x00"s + tag251 +
      "\x00\x00\x00\x00\x00\x00\x04\x40"s;
  EXPECT_EQ(Encode(args), expected);
  // Without arguments there is neither a bitmap nor a types byte.
  EXPECT_EQ(Encode({}), kHead);
}

TEST(ExecuteEncodingTest, LongValuesLeaveThePacket) {
  // Before the first value: head (10), bitmap, new-params byte, types, and the
  // 4-byte packet header.
  const size_t limit = 200;
  const size_t before_one = 4 + 10 + 1 + 1 + 2;
  struct Case {
    std::vector<Value> args;
    std::vector<uint16_t> long_args;
  };
  // before_one is 18. A string of 181 bytes with its length byte makes 18 + 1 + 181 = 200 and just
  // fits, while 182 must leave. With a second argument, two more type bytes and a reserve of 64
  // count too: 20 + 1 + 115 + 64 = 200 fits, and 116 does not, though the integer itself needs
  // only eight bytes. In the last case the short string stays although the one before it left.
  const std::vector<Case> cases = {
      {{std::string(limit - before_one - 1, 'a')}, {}},
      {{std::string(limit - before_one, 'a')}, {0}},
      {{std::string(limit - before_one - 2 - 64 - 1, 'a'), 1}, {}},
      {{std::string(limit - before_one - 2 - 64, 'a'), 1}, {0}},
      {{Value::Bytes(std::string(300, 'b')), std::string(10, 'c')}, {0}},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> long_args;
    std::string payload = Encode(c.args, limit, &long_args);
    EXPECT_EQ(long_args, c.long_args) << "first value of " << c.args[0].bytes().size();
    if (!long_args.empty()) {
      // So small a payload shows that the long value's own bytes are gone and not merely listed:
      // in the last case only the 11 bytes of the second string stand beside the head, bitmap and
      // types.
      EXPECT_LT(payload.size(), 40u);
    }
  }
}

}  // namespace
}  // namespace db
// clang-format on
