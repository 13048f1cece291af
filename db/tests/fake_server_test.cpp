// The client against a scripted server: what a real server never sends, the
// exact bytes the client writes, and the retry rules of the access layer.
#include "fake_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "connection_pool.hpp"
#include "db/database.hpp"
#include "log_capture.hpp"
#include "protocol.hpp"

// Packets are written as the bytes stand on the wire, a field a string piece.
// clang-format off

namespace db {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using testing::EofPacket;
using testing::ErrPacket;
using testing::FakePeer;
using testing::FakeServer;
using testing::Le;
using testing::OkPacket;

// A connection string that fails to parse is recorded with EXPECT and the call goes on, because
// gtest's ASSERT macros return without a value and so cannot be used in a function that returns
// one. The caller checks the returned error, which here comes from the dial or the set-up.
std::pair<std::unique_ptr<Connection>, Error> Connect(const FakeServer& server,
                                                      const std::string& params = "") {
  auto [settings, err] = ParseConnectionString(server.Dsn(params));
  EXPECT_FALSE(err) << err.message();
  return Connection::Open(settings);
}

// Answers a prepare with statement id 1 and `params` parameters.
void AnswerPrepare(FakePeer& peer, uint16_t params) {
  // The prepare's OK is 12 bytes: a zero byte, the statement id in four, the column count in two,
  // the parameter count in two, a filler byte and the warning count in two. It goes out as
  // sequence 1 because the command it answers was number 0 of a fresh exchange.
  peer.Write(1, "\x00"s + Le(1, 4) + Le(0, 2) + Le(params, 2) + "\x00"s + Le(0, 2));
  uint8_t seq = 2;
  // The length byte and "def" are separate literals because d, e and f are hex digits: written
  // together they would be read as one long escape. The same split appears wherever a hex escape
  // meets such a character.
  for (int i = 0; i < params; ++i) peer.Write(seq++, "\x03" "def" + std::string(20, '\0'));
  // The closing EOF belongs to the list of parameter definitions, so it is left out when there are
  // none. With one parameter the packets are numbered 1, 2 and 3; with none the answer is the
  // single packet 1, and one more would be left unread in front of the next command's answer.
  if (params > 0) peer.Write(seq, EofPacket());
}

// Every case makes the set-up fail after the server's first packet and before the client has
// written anything. The error must carry the exact reason and must not count as a bad connection,
// which is the mark this file otherwise sees on timeouts and broken streams.
TEST(FakeServerTest, HandshakeFailures) {
  struct Case {
    const char* name;
    std::function<void(FakePeer&)> script;
    std::string params;
    std::string message;
  };
  // The capability cases clear a single bit of the usual set, so the missing feature is the one
  // difference from a good greeting. In "error" the bytes 10 04 are little-endian 0x0410, which is
  // 1040. "short" stops two bytes into the four-byte connection id. "collation" has a perfectly
  // good greeting: the refusal comes from the client's own lookup of the name.
  const std::vector<Case> cases = {
      {"old protocol", [](FakePeer& p) { p.SendHandshake(testing::kServerCaps, 9); }, "",
       "unsupported protocol version 9. Version 10 or higher is required"},
      {"no 4.1", [](FakePeer& p) { p.SendHandshake(testing::kServerCaps & ~0x200u); }, "",
       "MySQL server does not support required protocol 41+"},
      {"no TLS", [](FakePeer& p) { p.SendHandshake(testing::kServerCaps & ~0x800u); },
       "tls=skip-verify", "TLS requested but server does not support TLS"},
      {"error", [](FakePeer& p) { p.Write(0, "\xFF\x10\x04Too many connections"s); }, "",
       "Error 1040: Too many connections"},
      {"short", [](FakePeer& p) { p.Write(0, "\x0a" "5.7\0\x01\x00"s); }, "",
       "malformed packet"},
      {"collation", [](FakePeer& p) { p.SendHandshake(); }, "collation=no_such_ci",
       "unknown collation"},
  };
  for (const Case& c : cases) {
    // Starts as true so that a script that never reaches its Read fails the check below instead of
    // passing by default. It is atomic because the script sets it on a thread of the server.
    std::atomic<bool> client_sent_more{true};
    {
      // The server lives in an inner block, and the connection declared after it is destroyed
      // first. The client's end is therefore closed before the server goes away, and the flag is
      // checked after both are gone.
      FakeServer server([&](FakePeer& peer, int) {
        c.script(peer);
        client_sent_more = peer.Read().ok;  // the client must close without a word
      });
      auto [conn, err] = Connect(server, c.params);
      EXPECT_EQ(err.message(), c.message) << c.name;
      EXPECT_FALSE(err.is_bad_connection()) << c.name;
    }
    EXPECT_FALSE(client_sent_more) << c.name;
  }
}

// Checks the fixed layout of the client's handshake response by offset: flags at 0, packet size at
// 4, collation at 8, 23 zero bytes from 9, the user name from 32, the length of the password reply
// at 37, the reply itself from 38 to 57, then database and plugin name from 58.
TEST(FakeServerTest, HandshakeResponseBytes) {
  std::string response;
  FakeServer server([&](FakePeer& peer, int) {
    peer.Login();
    response = peer.response;
  });
  {
    auto [conn, err] = Connect(server, "clientFoundRows=true&multiStatements=1&"
                                       "collation=latin1_swedish_ci");
    ASSERT_FALSE(err) << err.message();
  }
  // The flags the client must announce, given this server and these parameters. In the MySQL
  // protocol 0x2 is what clientFoundRows=true asks for, 0x10000 is what multiStatements=1 asks
  // for, and 0x8 says that a database name follows. Without those parameters or that name the
  // expected value would differ.
  const uint32_t flags = 0x1 | 0x2 | 0x4 | 0x8 | 0x80 | 0x200 | 0x2000 | 0x8000 | 0x10000 |
                         0x20000 | 0x80000;
  // 83 bytes in all. This has to be an ASSERT: the lines below index at fixed offsets, and substr
  // throws when its start lies beyond the end of the string.
  ASSERT_GE(response.size(), 32u + 5 + 1 + 20 + 3 + 22);
  EXPECT_EQ(response.substr(0, 4), Le(flags, 4));
  EXPECT_EQ(response.substr(4, 4), Le(0, 4));
  // 8 is MySQL's number for latin1_swedish_ci, so this shows that the collation named in the
  // connection string reached the wire.
  EXPECT_EQ(response[8], 8);
  EXPECT_EQ(response.substr(9, 23), std::string(23, '\0'));
  EXPECT_EQ(response.substr(32, 5), "user\0"s);
  // The length byte of the password reply. The 20 bytes after it are not compared here; the next
  // check resumes at 38 + 20 = 58.
  EXPECT_EQ(response[37], 20);
  EXPECT_EQ(response.substr(58), "db\0mysql_native_password\0"s);
}

// Plays the server's side of the exchange that follows the handshake response, including requests
// to switch to another authentication method. The methods that weaken the password's protection
// must be refused unless the connection string allows them, and the refusal must name the
// parameter that would.
TEST(FakeServerTest, AuthenticationAnswers) {
  const std::string old_message =
      "this user requires old password authentication. If you still want to use it, please "
      "add 'allowOldPasswords=1' to your DSN. See also ";
  const std::string clear_message =
      "this user requires clear text authentication. If you still want to use it, please add "
      "'allowCleartextPasswords=1' to your DSN";
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // sent one per client packet, from sequence 2 on
    std::string params;
    std::string message;               // prefix of the error; empty: success
    std::vector<std::string> expected;  // what the client sends after each answer but the last
  };
  // A lone 0xFE is the old form of the switch request and means the old password method, so it
  // gives the same message as the named one. In "server error" the bytes 15 04 are 0x0415, which
  // is 1045, and the "#28000" after them is the SQL state, which must not show in the message. For
  // "old twice" the expected list is not compared; its reply is checked by length further down.
  const std::vector<Case> cases = {
      {"old, bare switch", {"\xFE"}, "", old_message, {}},
      {"old, named", {"\xFEmysql_old_password\0abcdefgh\0"s}, "", old_message, {}},
      {"clear text refused", {"\xFEmysql_clear_password\0"s}, "", clear_message, {}},
      {"clear text", {"\xFEmysql_clear_password\0"s, OkPacket()}, "allowCleartextPasswords=1",
       "", {"pw\0"s}},
      {"old twice", {"\xFE", "\xFEmysql_old_password\0"s}, "allowOldPasswords=1", old_message,
       {std::string()}},
      {"other plugin", {"\xFE" "auth_gssapi_client\0xyz"s}, "",
       "this authentication plugin is not supported", {}},
      {"odd first byte", {"\x05"}, "", "malformed packet", {}},
      {"server error", {"\xFF\x15\x04#28000Access denied"s}, "", "Error 1045: Access denied", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> sent;
    {
    FakeServer server([&](FakePeer& peer, int) {
      peer.SendHandshake();
      if (!peer.Read().ok) return;
      // The greeting was packet 0 and the client's response packet 1, so the first answer is
      // number 2. Both sides share one count: the write takes a number and the ++seq after the
      // read skips the one the client used, giving 2, 4 and so on for the server.
      uint8_t seq = 2;
      for (size_t i = 0; i < c.answers.size(); ++i) {
        peer.Write(seq++, c.answers[i]);
        // The last answer settles the matter, so no reply is awaited inside the loop. A read here
        // would swallow the packet limit query of a login that succeeded.
        if (i + 1 == c.answers.size()) break;
        FakePeer::Packet p = peer.Read();
        if (!p.ok) return;
        sent.push_back(p.payload);
        ++seq;
      }
      // After a successful authentication the client still asks for the server's packet limit
      // before Open returns. Leaving that query unanswered would turn the success case into an
      // error.
      if (c.message.empty()) {
        FakePeer::Packet q = peer.Read();
        if (q.ok) peer.WriteResultSet(1, {"1048576"});
      }
    });
    auto [conn, err] = Connect(server, c.params);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      // Only a prefix is compared, since the old password message goes on after "See also ". If
      // the actual message is shorter than the prefix, substr returns what there is and the
      // comparison simply fails.
      EXPECT_EQ(err.message().substr(0, c.message.size()), c.message) << c.name;
    }
    }
    if (c.name == std::string("old twice")) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].size(), 9u);  // 8 bytes and a zero byte
    } else {
      EXPECT_EQ(sent, c.expected) << c.name;
    }
  }
}

// Fails the set-up at three points and looks at the last thing the client sends. The byte 0x01 is
// the protocol's quit command, which a server understands only once the session is authenticated.
TEST(FakeServerTest, WhatIsSentWhenSetUpFails) {
  // After authentication the client says goodbye; before it, it only hangs up.
  struct Case {
    const char* name;
    std::string params;
    std::string goodbye;  // the client's last packet; empty: none
  };
  const std::vector<Case> cases = {
      {"packet limit query refused", "", "\x01"},
      {"session variable refused", "time_zone=%27nowhere%27", "\x01"},
      {"authentication refused", "", ""},
  };
  for (const Case& c : cases) {
    // A value that no case expects, so a script that ends before its last read shows up as a
    // failure rather than as an empty goodbye.
    std::string goodbye = "not read";
    {
      FakeServer server([&](FakePeer& peer, int) {
        peer.SendHandshake();
        peer.Read();
        if (c.name == std::string("authentication refused")) {
          peer.Write(2, ErrPacket(1045, "denied"));
        } else {
          // From here the client is authenticated. Its first command is the packet limit query;
          // the case without parameters refuses that one, while the time zone case answers it with
          // 4096 and refuses the SET that follows. Each refusal is sequence 1 because every
          // command starts counting from 0 again.
          peer.Write(2, OkPacket());
          peer.Read();
          if (c.params.empty()) {
            peer.Write(1, ErrPacket(1227, "no"));
          } else {
            peer.WriteResultSet(1, {"4096"});
            peer.Read();
            peer.Write(1, ErrPacket(1298, "Unknown or incorrect time zone"));
          }
        }
        FakePeer::Packet last = peer.Read();
        goodbye = last.ok ? last.payload : "";
        // Reads once more to make sure that nothing follows the goodbye. The stream must end
        // there, so a second packet of any content fails the case.
        if (last.ok && peer.Read().ok) goodbye = "more";
      });
      auto [conn, err] = Connect(server, c.params);
      EXPECT_TRUE(err) << c.name;
    }
    EXPECT_EQ(goodbye, c.goodbye) << c.name;
  }
}

// The server takes the query and stays silent with the stream open, so the client's own limit has
// to end the wait. Had the server closed instead, the error would report a closed connection and
// say nothing about the limit.
TEST(FakeServerTest, ReadTimeLimit) {
  // Declared before the server because the script uses it on another thread: locals are destroyed
  // in reverse order, so the signal outlives the server.
  testing::Signal client_done;
  FakeServer server([&](FakePeer& peer, int) {
    if (!peer.Login()) return;
    peer.Read();
    client_done.WaitFor(5s);  // silent, the stream open
  });
  auto [conn, err] = Connect(server, "readTimeout=150ms");
  ASSERT_FALSE(err) << err.message();
  testing::LogCapture quiet;
  const auto start = std::chrono::steady_clock::now();
  Error q = conn->Query("SELECT SLEEP(1)").second;
  const auto waited = std::chrono::steady_clock::now() - start;
  // Set once the time is taken and ahead of the checks, which releases the script from its
  // five-second wait as soon as the client is done.
  client_done.Set();
  EXPECT_EQ(q.message(), "read tcp " + server.Address() + ": i/o timeout");
  EXPECT_TRUE(q.is_bad_connection());
  // The limit is 150 ms; the bound leaves room for a busy machine and still lies well below the
  // second named in the statement.
  EXPECT_LT(waited, std::chrono::milliseconds(500));
}

// With strict=true, an OK that reports warnings makes the client fetch them with SHOW WARNINGS and
// return them as the statement's error. The statement itself was carried out, and the last query
// shows that the connection is still usable afterwards.
TEST(FakeServerTest, StrictModeTurnsWarningsIntoTheWarningList) {
  FakeServer server([](FakePeer& peer, int) {
    if (!peer.Login()) return;
    FakePeer::Packet q = peer.Read();  // the statement
    // One affected row, no insert id, status 2 and two warnings. The non-zero warning count is
    // what triggers the client's extra query.
    peer.Write(1, OkPacket(1, 0, 2, 2));
    q = peer.Read();
    if (q.payload != "\x03SHOW WARNINGS") return;
    // A result set of three columns in packets 1 to 8: the count, three definitions, an EOF, two
    // rows and the closing EOF. The numbers must run on without a gap, since the client checks
    // them.
    peer.Write(1, "\x03");
    for (uint8_t s = 2; s <= 4; ++s) peer.Write(s, "\x03" "def" + std::string(20, '\0'));
    peer.Write(5, EofPacket());
    peer.Write(6, "\x07Warning\x04" "1265\x03" "abc");
    // 0xFB stands for NULL in a text row. The missing code becomes an empty string, which is why
    // the expected text has "Note : x" with nothing between the space and the colon.
    peer.Write(7, "\x04Note\xFB\x01x"s);
    peer.Write(8, EofPacket());
    q = peer.Read();
    peer.Write(1, OkPacket());
  });
  auto [conn, err] = Connect(server, "strict=true");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(conn->Query("INSERT").second.message(), "Warning 1265: abc\r\nNote : x");
  EXPECT_FALSE(conn->Query("SELECT 1").second);
}

// Answers whose header or length is wrong. The client must close the connection in all three
// cases, since it can no longer tell where the next packet starts, but only the empty packet is
// reported as a bad connection.
TEST(FakeServerTest, SequenceErrorsAndEmptyPackets) {
  struct Case {
    std::string raw;  // the answer to the client's query, header included
    std::string message;
    bool bad_connection;
  };
  // The header holds the length in three bytes and then the sequence number; 7 is the size of a
  // plain OK packet. The client expects number 1, so 5 is ahead and 0 is behind, and the two have
  // different messages. The third packet has the right number but no content.
  const std::vector<Case> cases = {
      {"\x07\x00\x00\x05"s + OkPacket(), "commands out of sync. Did you run multiple statements at once?", false},
      {"\x07\x00\x00\x00"s + OkPacket(), "commands out of sync. You can't run this command now", false},
      {"\x00\x00\x00\x01"s, "malformed packet", true},
  };
  for (const Case& c : cases) {
    FakeServer server([&](FakePeer& peer, int) {
      if (!peer.Login()) return;
      peer.Read();
      peer.WriteRaw(c.raw);
      // Waits for the client to hang up, so that the error the client sees comes from the bad
      // packet and not from the stream ending.
      peer.Read();
    });
    auto [conn, err] = Connect(server);
    ASSERT_FALSE(err) << err.message();
    std::string log;
    Error q;
    {
      testing::LogCapture capture;
      q = conn->Query("SELECT 1").second;
      log = capture.text();
    }
    EXPECT_EQ(q.message(), c.message);
    EXPECT_EQ(q.is_bad_connection(), c.bad_connection);
    EXPECT_TRUE(conn->closed()) << "the stream can no longer be trusted";
    if (c.bad_connection) {
      // Checks the whole log line: the tag, date and time, the source file with a line number of
      // any value, and the message. The match covers the full text, so a second line would fail
      // it.
      EXPECT_TRUE(std::regex_match(
          log, std::regex(R"(\[mysql\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d connection\.cpp:\d+: )"
                          R"(malformed packet\n)")))
          << log;
    }
    // A command on the given-up connection is refused and logged.
    testing::LogCapture capture;
    EXPECT_TRUE(conn->Query("SELECT 1").second.is_bad_connection());
    EXPECT_NE(capture.text().find(": invalid connection\n"), std::string::npos);
  }
}

// A whole packet: header with `seq`, then the payload.
std::string Frame(uint8_t seq, std::string_view payload) {
  // The length counts the payload without the four header bytes. Frame(1, OkPacket(1)) is 4 + 7 =
  // 11 bytes, and its first 6 are the header with two bytes of payload, which is how the "half an
  // answer" case below is made.
  return Le(payload.size(), 3) + static_cast<char>(seq) + std::string(payload);
}

// Sorts the ways an execute can end into two kinds. kAnswerLost means the row may or may not be
// stored and must be settled by looking for it; any other outcome is definite. Calling an unknown
// outcome definite could lose or double a row, so a change to the list of codes needs a case here.
TEST(FakeServerTest, AnExecuteIsAnsweredRefusedOrLeftUnknown) {
  const std::string column =
      "\x03"
      "def" +
      std::string(20, '\0');
  const std::string closed = "read tcp ADDR: connection closed by the server";
  struct Case {
    const char* name;
    std::string params;
    std::string answer;  // what the server writes after the execute, before it closes
    Error::Kind kind;
    std::string message;  // "ADDR" stands for the server's address; empty: success
    uint64_t rows = 0;
    bool reads_on = false;  // the server closes only after the client's next command
  };
  // Error packets land on either side: 1180, 1927, 1317, 1969 and 1053 leave the outcome open,
  // while 1062, 1213, 1205 and 1047 settle it. In the strict case the OK has already arrived, so
  // the stream ending during SHOW WARNINGS does not make the execute's answer lost.
  const std::vector<Case> cases = {
      {"no answer", "", "", Error::Kind::kAnswerLost, closed},
      {"half an answer", "", Frame(1, OkPacket(1)).substr(0, 6), Error::Kind::kAnswerLost, closed},
      {"answer out of sequence", "", Frame(3, OkPacket(1)), Error::Kind::kAnswerLost,
       "commands out of sync. Did you run multiple statements at once?"},
      {"malformed answer", "", Frame(1, "\x00\x01"s), Error::Kind::kAnswerLost, "malformed packet"},
      // Known outcomes: refused, or carried out with warnings that cannot be fetched.
      {"refused", "", Frame(1, ErrPacket(1062, "Duplicate entry")), Error::Kind::kOther,
       "Error 1062: Duplicate entry"},
      // Refusals at or after commit, which the database may have stored: settled
      // as a lost answer, on a connection that is not kept.
      {"cluster node out of the primary component while committing", "",
       Frame(1, ErrPacket(1180, "Error while appending streaming replication fragment(provider "
                                "status: Not connected to Primary Component)")),
       Error::Kind::kAnswerLost,
       "Error 1180: Error while appending streaming replication fragment(provider status: Not "
       "connected to Primary Component)"},
      {"session killed", "", Frame(1, ErrPacket(1927, "Connection was killed")),
       Error::Kind::kAnswerLost, "Error 1927: Connection was killed"},
      {"statement interrupted", "", Frame(1, ErrPacket(1317, "Query execution was interrupted")),
       Error::Kind::kAnswerLost, "Error 1317: Query execution was interrupted"},
      {"statement time limit", "",
       Frame(1, ErrPacket(1969, "Query execution was interrupted (max_statement_time exceeded)")),
       Error::Kind::kAnswerLost,
       "Error 1969: Query execution was interrupted (max_statement_time exceeded)"},
      {"server shutting down", "", Frame(1, ErrPacket(1053, "Server shutdown in progress")),
       Error::Kind::kAnswerLost, "Error 1053: Server shutdown in progress"},
      // Refusals that roll the statement back: definite.
      {"certification failure or deadlock", "",
       Frame(1, ErrPacket(1213, "Deadlock found when trying to get lock; try restarting "
                                "transaction")),
       Error::Kind::kOther,
       "Error 1213: Deadlock found when trying to get lock; try restarting transaction"},
      {"lock wait timeout", "",
       Frame(1, ErrPacket(1205, "Lock wait timeout exceeded; try restarting transaction")),
       Error::Kind::kOther, "Error 1205: Lock wait timeout exceeded; try restarting transaction"},
      {"node not ready", "",
       Frame(1, ErrPacket(1047, "WSREP has not yet prepared node for application use")),
       Error::Kind::kOther, "Error 1047: WSREP has not yet prepared node for application use"},
      {"stored with warnings, then the stream ends", "strict=true", Frame(1, OkPacket(1, 0, 2, 1)),
       Error::Kind::kOther, closed, 0, true},
      {"rows", "",
       Frame(1, "\x01") + Frame(2, column) + Frame(3, EofPacket()) + Frame(4, "\x00\x00"s) +
           Frame(5, "\x00\x00"s) + Frame(6, EofPacket()),
       Error::Kind::kOther, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](FakePeer& peer, int) {
      if (!peer.Login()) return;
      peer.Read();
      AnswerPrepare(peer, 1);
      peer.Read();
      peer.WriteRaw(c.answer);
      // Used by the strict case: the client must get to send SHOW WARNINGS before the stream ends.
      // In the other cases the script ends right after the answer.
      if (c.reads_on) peer.Read();
    });
    auto [conn, err] = Connect(server, c.params);
    ASSERT_FALSE(err) << err.message();
    // 7 is the connection id that FakePeer puts in its handshake unless a script changes it.
    EXPECT_EQ(conn->session_id(), 7u);
    auto [stmt, perr] = conn->Prepare("INSERT INTO t VALUES(?)");
    ASSERT_FALSE(perr) << perr.message();
    const Value args[] = {1};
    testing::LogCapture quiet;
    auto [result, xerr] = conn->Execute(stmt, args);
    std::string message = c.message;
    // The port is known only once the server runs, so the table holds a placeholder that is
    // replaced here.
    if (auto at = message.find("ADDR"); at != std::string::npos) {
      message.replace(at, 4, server.Address());
    }
    EXPECT_EQ(xerr.message(), message);
    EXPECT_EQ(xerr.kind(), c.kind);
    EXPECT_EQ(result.rows, c.rows);
    // Byte 4 is the first payload byte after the header, and 0xFF there marks an error packet. The
    // size check comes first because the "no answer" case holds an empty string.
    if (c.answer.size() > 4 && c.answer[4] == '\xFF') {
      EXPECT_EQ(xerr.server_errno(), protocol::ServerError(c.answer.substr(4)).server_errno());
      EXPECT_EQ(xerr.sql_state(), "HY000");
      // A refusal that leaves the outcome open costs the connection, while a definite one leaves
      // it usable.
      EXPECT_EQ(conn->closed(), c.kind == Error::Kind::kAnswerLost);
    } else {
      EXPECT_EQ(xerr.server_errno(), 0);
    }
    // Settling needs to know which session ran the execute and when that session was opened, so a
    // lost answer has to carry both.
    if (c.kind == Error::Kind::kAnswerLost) {
      EXPECT_EQ(xerr.session_id(), 7u) << "the session to settle it on";
      EXPECT_EQ(xerr.session_opened(), conn->opened());
    }
  }
}

// A deadline given to Open covers the greeting, the rest of the set-up and the reads of later
// queries. The loop runs it without and with a longer read limit: the nearer of the two has to
// win, so readTimeout=10s must not stretch 200 ms.
TEST(FakeServerTest, ADeadlineBoundsTheSetUpAndEveryRead) {
  using std::chrono::steady_clock;
  FakeServer server([](FakePeer& peer, int) {
    if (!peer.Login()) return;
    peer.Read();  // never answers
    peer.Read();
  });
  testing::Signal client_done;
  FakeServer mute([&](FakePeer&, int) { client_done.WaitFor(5s); });  // never greets
  // A read limit of the settings does not stretch the deadline.
  for (const char* params : {"", "readTimeout=10s"}) {
    SCOPED_TRACE(params);
    auto [settings, perr] = ParseConnectionString(server.Dsn(params));
    ASSERT_FALSE(perr);
    auto [mute_settings, merr] = ParseConnectionString(mute.Dsn(params));
    ASSERT_FALSE(merr);
    testing::LogCapture quiet;
    auto [silent, err] = Connection::Open(mute_settings, steady_clock::now() + 200ms);
    EXPECT_EQ(err.message(), "read tcp " + mute.Address() + ": i/o timeout");

    // 700 ms is ample for a login on the loopback. The query then meets a silent server, and what
    // is left of the same deadline ends its read.
    auto [conn, cerr] = Connection::Open(settings, steady_clock::now() + 700ms);
    ASSERT_FALSE(cerr) << cerr.message();
    EXPECT_EQ(conn->Query("SELECT 1").second.message(),
              "read tcp " + server.Address() + ": i/o timeout");
  }
  auto [settings, perr] = ParseConnectionString(server.Dsn());
  client_done.Set();
  // A deadline that has already passed is reported as a failed dial and not as a failed read: the
  // error must come before any wait for the server's greeting.
  auto [late, lerr] = Connection::Open(settings, steady_clock::now() - 1ms);
  EXPECT_EQ(lerr.message(), "dial tcp " + server.Address() + ": connect: i/o timeout");
}

// Pins the execute packet byte by byte for two times, a string and a double.
TEST(FakeServerTest, ExecutePacketOfTheInsert) {
  FakePeer::Packet execute;
  FakeServer server([&](FakePeer& peer, int) {
    if (!peer.Login()) return;
    peer.Read();
    AnswerPrepare(peer, 4);
    // Stored before the OK is written, so by the time Execute returns on the test's thread the
    // packet is there to compare.
    execute = peer.Read();
    peer.Write(1, OkPacket(1));
  });
  auto [conn, err] = Connect(server);
  ASSERT_FALSE(err) << err.message();
  auto [stmt, perr] = conn->Prepare("INSERT INTO heatrec VALUES( ?, ?, ?, ? )");
  ASSERT_FALSE(perr) << perr.message();
  EXPECT_EQ(stmt.params, 4);
  const DateTime now = DateTime{std::chrono::sys_days{std::chrono::year{2025} / 1 / 2}} +
                       std::chrono::hours{3};
  // 251 is the first length that no longer fits the one-byte form, so the string needs the 0xFC
  // prefix with a two-byte length: FC FB 00.
  std::vector<Value> args = {now, now, std::string(251, 'x'), 21.5};
  auto [result, xerr] = conn->Execute(stmt, args);
  ASSERT_FALSE(xerr) << xerr.message();
  EXPECT_EQ(result.affected_rows, 1u);
  EXPECT_EQ(execute.seq, 0);
  const std::string time = "\x13" "2025-01-02 03:00:00";
  // In order: command 0x17, statement id 1, a zero flags byte, iteration count 1, one byte of NULL
  // bits for four parameters, and a 1 saying that types follow. Then come three string types and a
  // double, and the values. 0x13 is 19, the length of the time text, and 21.5 is
  // 0x4035800000000000 with its low byte first.
  EXPECT_EQ(execute.payload, "\x17\x01\x00\x00\x00\x00\x01\x00\x00\x00\x00\x01"s +
                                 "\xFE\x00\xFE\x00\xFE\x00\x05\x00"s + time + time +
                                 "\xFC\xFB\x00"s + std::string(251, 'x') +
                                 "\x00\x00\x00\x00\x00\x80\x35\x40"s);
}

// A value too long for the server's packet limit is sent ahead in pieces, and the execute then
// leaves it out. The pieces get no answer, so the script keeps reading until the execute itself
// arrives and replies once.
TEST(FakeServerTest, LongDataGoesAheadOfTheExecute) {
  std::vector<FakePeer::Packet> packets;
  FakeServer server([&](FakePeer& peer, int) {
    if (!peer.Login(200)) return;
    peer.Read();
    AnswerPrepare(peer, 2);
    for (;;) {
      FakePeer::Packet p = peer.Read();
      if (!p.ok) return;
      packets.push_back(p);
      if (p.payload[0] == 0x17) break;
    }
    peer.Write(1, OkPacket(1));
  });
  auto [conn, err] = Connect(server);
  ASSERT_FALSE(err) << err.message();
  // The client stays one byte under what the server reports, so 200 becomes 199.
  EXPECT_EQ(conn->packet_limit(), 199u);
  auto [stmt, perr] = conn->Prepare("INSERT");
  ASSERT_FALSE(perr);
  const std::string big(300, 'b');
  std::vector<Value> args = {7, big};
  ASSERT_FALSE(conn->Execute(stmt, args).second);
  ASSERT_EQ(packets.size(), 3u);
  // Command 0x18, statement id 1 in four bytes and parameter index 1 in two. With these 7 bytes
  // the first piece is 7 + 191 = 198 bytes, within the limit of 199, and the remaining 300 - 191 =
  // 109 bytes make up the second.
  const std::string head = "\x18\x01\x00\x00\x00\x01\x00"s;
  EXPECT_EQ(packets[0].seq, 0);
  EXPECT_EQ(packets[0].payload, head + big.substr(0, 191));
  // Each piece is a command of its own, so its number starts again at 0 and does not continue from
  // the piece before.
  EXPECT_EQ(packets[1].seq, 0);
  EXPECT_EQ(packets[1].payload, head + big.substr(191));
  EXPECT_EQ(packets[2].seq, 0);
  // Both types are still listed, 08 for the integer and FE for the string, but the only value is
  // the 7. The long string was sent before, and repeating it would exceed the limit again.
  EXPECT_EQ(packets[2].payload, "\x17\x01\x00\x00\x00\x00\x01\x00\x00\x00\x00\x01\x08\x00\xFE\x00"s +
                                    Le(7, 8));
}

// Runs one query against different answers and checks its error, then whether the connection can
// take another command. The client has to read an answer to its very end, including further
// results, or the rest would be taken for the answer to the next command.
TEST(FakeServerTest, AnswersOfStatements) {
  struct Case {
    const char* name;
    std::vector<std::string> answer;
    std::string message;  // empty: success
    std::string client_then_sends;
  };
  const std::string column = "\x03" "def" + std::string(20, '\0');
  // Status 0x0A is the usual 2 together with 8, the protocol's flag for more results to come.
  // Without that bit the client would stop after the first result and leave the last OK unread. A
  // first byte of 0xFB is the server asking for a local file, which the client has to refuse when
  // the name is not registered.
  const std::vector<Case> cases = {
      {"rows, then a further OK result",
       {"\x01", column, EofPacket(), "\x00\x00"s, "\x00\x00"s, EofPacket(0x0A), OkPacket()}, "", ""},
      {"two OK results", {OkPacket(1, 0, 0x0A), OkPacket(2)}, "", ""},
      {"column count with trailing bytes", {"\x01\x00"s}, "malformed packet", ""},
      {"error among the rows", {"\x01", column, EofPacket(), ErrPacket(1317, "interrupted")},
       "Error 1317: interrupted", ""},
      {"local file, not allowed", {"\xFB\"/etc/hostname\""}, "local file '/etc/hostname' is not registered", ""},
      {"registered reader", {"\xFB/x/Reader::feed"}, "Reader 'feed' is not registered", ""},
      {"short OK", {"\x00\x01"s}, "malformed packet", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> after;
    {
    FakeServer server([&](FakePeer& peer, int) {
      if (!peer.Login()) return;
      peer.Read();
      uint8_t seq = 1;
      for (const auto& p : c.answer) peer.Write(seq++, p);
      // Even a refused file request must be answered: the client sends an empty packet to end the
      // transfer and the server then closes the exchange. The request was number 1, so the empty
      // packet must be 2 and the server's reply is 3. The client must report its own reason and
      // not the server's "aborted".
      if (c.answer[0][0] == '\xFB') {
        FakePeer::Packet empty = peer.Read();
        after.push_back(empty.ok && empty.seq == seq ? empty.payload : "missing");
        peer.Write(static_cast<uint8_t>(seq + 1), ErrPacket(1000, "aborted"));
      }
      FakePeer::Packet next = peer.Read();
      if (next.ok) peer.Write(1, OkPacket());
    });
    auto [conn, err] = Connect(server);
    ASSERT_FALSE(err) << err.message();
    auto [result, qerr] = conn->Query("X");
    EXPECT_EQ(qerr.message(), c.message) << c.name;
    // Successes, error packets and refused file requests leave the stream at a packet boundary, so
    // a second query has to work. The malformed answers are left out of this check.
    if (c.message.empty() || c.message.rfind("Error", 0) == 0 || c.answer[0][0] == '\xFB') {
      // The connection stays usable.
      EXPECT_FALSE(conn->Query("SELECT 1").second) << c.name;
    }
    }
    if (c.answer[0][0] == '\xFB') {
      EXPECT_EQ(after, std::vector<std::string>{""}) << c.name;
    }
  }
}

// Covers both ends of the size rules: queries at and just over the server's limit, and payloads of
// 0xFFFFFF bytes or more, which the protocol splits into several packets. The server stores what
// arrives, and the sizes and numbers are checked once it is gone.
TEST(FakeServerTest, PacketLimitAndSplitting) {
  std::vector<FakePeer::Packet> got;
  const size_t big = 0xFFFFFF + 10;
  {
  FakeServer server([&](FakePeer& peer, int index) {
    // The first connection gets a limit of 1024 to test the refusal, and the second gets 64 MiB so
    // that the large payloads are allowed at all.
    if (!peer.Login(index == 0 ? 1024 : 64 << 20)) return;
    for (;;) {
      FakePeer::Packet p = peer.Read();
      if (!p.ok) return;
      got.push_back(p);
      // A packet of exactly 0xFFFFFF bytes says that another part follows, so answering now would
      // come too early.
      if (p.payload.size() == 0xFFFFFF) continue;
      if (p.payload == "\x03" "value") {
        // A row that comes in two parts.
        const size_t n = 0xFFFFFF + 100 - 9;
        // The 0xFE and its eight length bytes take 9, so a value of 0xFFFFFF + 91 bytes gives a
        // row of 0xFFFFFF + 100. It is sent as one full packet and a rest of 100 bytes, which the
        // client has to join.
        std::string row = "\xFE" + Le(n, 8) + std::string(n, 'v');
        peer.Write(1, "\x01");
        peer.Write(2, "\x03" "def" + std::string(20, '\0'));
        peer.Write(3, EofPacket());
        peer.Write(4, row.substr(0, 0xFFFFFF));
        peer.Write(5, row.substr(0xFFFFFF));
        peer.Write(6, EofPacket());
        continue;
      }
      // The answer follows the last part received. A query in two parts ends with number 1, so its
      // OK is number 2; a query in one part gets number 1.
      peer.Write(static_cast<uint8_t>(p.seq + 1), OkPacket());
    }
  });
  {
    auto [conn, err] = Connect(server);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(conn->packet_limit(), 1023u);
    // The command byte counts too: 1022 characters make a payload of 1023, exactly the limit. One
    // character more is refused by the client before anything is sent, so the connection still
    // takes "after".
    EXPECT_FALSE(conn->Query(std::string(1022, ' ')).second);
    EXPECT_EQ(conn->Query(std::string(1023, ' ')).second.message(),
              "packet for query is too large. Try adjusting the 'max_allowed_packet' variable on "
              "the server");
    EXPECT_FALSE(conn->Query("after").second);
  }
  while (server.connections() < 1) std::this_thread::yield();
  {
    auto [conn, err] = Connect(server);
    ASSERT_FALSE(err) << err.message();
    // With the command byte the payload is 0xFFFFFF + 10 bytes and splits into a full packet and
    // one of 10. The next query comes to exactly 0xFFFFFF, which has to be followed by an empty
    // packet, since a full one on its own promises more.
    EXPECT_FALSE(conn->Query(std::string(big - 1, 'q')).second);
    EXPECT_FALSE(conn->Query(std::string(0xFFFFFF - 1, 'q')).second);
    auto [value, verr] = conn->QueryValue("value");
    ASSERT_FALSE(verr) << verr.message();
    EXPECT_EQ(value.size(), 0xFFFFFF + 100 - 9u);
  }
  }
  // Two packets from the first connection, then two for each of the large queries and one for
  // "value". The refused query is missing, which shows that it never reached the wire.
  ASSERT_EQ(got.size(), 2u + 2 + 2 + 1);
  EXPECT_EQ(got[0].payload.size(), 1023u);
  EXPECT_EQ(got[1].payload, "\x03" "after");
  EXPECT_EQ(got[2].payload.size(), 0xFFFFFFu);
  EXPECT_EQ(got[3].seq, 1);
  EXPECT_EQ(got[3].payload.size(), 10u);
  EXPECT_EQ(got[4].payload.size(), 0xFFFFFFu);
  EXPECT_EQ(got[5].seq, 1);
  EXPECT_EQ(got[5].payload.size(), 0u);
}

// ---- The access layer -------------------------------------------------------

struct Counts {
  // Atomic because the scripts of several connections may count at the same time while the test
  // reads the values.
  std::atomic<int> prepares{0};
  std::atomic<int> executes{0};
};

// Serves prepares and executes until the client leaves; `close_on` names the
// command byte (0x16 or 0x17) at which it drops the connection instead of answering.
void Serve(FakePeer& peer, Counts& counts, int close_on = 0) {
  if (!peer.Login()) return;
  for (;;) {
    FakePeer::Packet p = peer.Read();
    if (!p.ok || p.payload[0] == 0x01) return;
    const int command = static_cast<uint8_t>(p.payload[0]);
    if (command == 0x16) ++counts.prepares;
    if (command == 0x17) ++counts.executes;
    // Comes after the counting, so a command that is dropped without an answer is still counted.
    // The retry tests rely on that to see how often the client tried.
    if (command == close_on) return;
    if (command == 0x16) AnswerPrepare(peer, 1);
    if (command == 0x17 || command == 0x03) peer.Write(1, OkPacket(1));
  }
}

// Walks through the errors that the access layer reports by itself: an unknown driver, a wrong
// number of arguments, and the use of a closed statement or database.
TEST(AccessLayerTest, OpeningAndArgumentCount) {
  auto [none, err] = Database::Open("postgres", "/");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err.message(), "sql: unknown driver \"postgres\"");

  // Opening parses nothing; the first connection reports the connection string's error.
  auto [db, open_err] = Database::Open("mysql", "no slash");
  ASSERT_FALSE(open_err);
  EXPECT_EQ(db->Prepare("SELECT 1").second.message(),
            "invalid DSN: missing the slash separating the database name");

  Counts counts;
  FakeServer server([&](FakePeer& peer, int) { Serve(peer, counts); });
  auto [good, gerr] = Database::Open("mysql", server.Dsn());
  auto [stmt, perr] = good->Prepare("INSERT INTO t VALUES(?)");
  ASSERT_FALSE(perr) << perr.message();
  // The count is checked against the prepared statement before anything is sent, so the server
  // sees no execute. The next call, with the right number, shows that the statement was not
  // harmed.
  EXPECT_EQ(stmt->Exec({1, 2}).second.message(), "sql: expected 1 arguments, got 2");
  EXPECT_EQ(counts.executes, 0);
  EXPECT_FALSE(stmt->Exec({1}).second);
  stmt->Close();
  EXPECT_EQ(stmt->Exec({1}).second.message(), "sql: statement is closed");
  good->Close();
  EXPECT_EQ(good->Prepare("SELECT 1").second.message(), "sql: database is closed");
}

// The server drops the connection on receiving the execute, so the insert may have been carried
// out. Sending it again could store the row twice; the single execute on a single connection shows
// that there was no retry. The error instead carries the session needed to settle it.
TEST(AccessLayerTest, AnExecuteWhoseAnswerIsLostIsNotRunAgain) {
  Counts counts;
  FakeServer server([&](FakePeer& peer, int) { Serve(peer, counts, 0x17); });
  auto [db, err] = Database::Open("mysql", server.Dsn());
  auto [stmt, perr] = db->Prepare("INSERT INTO t VALUES(?)");
  ASSERT_FALSE(perr) << perr.message();
  testing::LogCapture capture;
  Error xerr = stmt->Exec({1}).second;
  const std::string log = capture.text();
  EXPECT_EQ(xerr.message(), "read tcp " + server.Address() + ": connection closed by the server");
  EXPECT_TRUE(xerr.is_answer_lost());
  EXPECT_EQ(xerr.session_id(), 7u);
  EXPECT_NE(log.find(": read tcp " + server.Address() + ": connection closed by the server\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(counts.executes, 1);
  EXPECT_EQ(server.connections(), 1);
}

// A prepare changes no data, so unlike an execute it may be repeated when the connection breaks.
// Each of the three attempts uses a new connection, and the caller then gets the general bad
// connection error.
TEST(AccessLayerTest, APrepareIsTriedThreeTimes) {
  Counts counts;
  FakeServer server([&](FakePeer& peer, int) { Serve(peer, counts, 0x16); });
  auto [db, err] = Database::Open("mysql", server.Dsn());
  testing::LogCapture quiet;
  EXPECT_EQ(db->Prepare("SELECT 1").second.message(), "driver: bad connection");
  EXPECT_EQ(counts.prepares, 3);
  EXPECT_EQ(server.connections(), 3);
}

// A close that happened while the connection was idle is noticed before the execute goes out, so
// replacing the connection cannot run the insert twice. The first connection is scripted by hand
// so that it ends right after the prepare; later ones are served normally.
TEST(AccessLayerTest, AConnectionClosedWhileIdleIsReplaced) {
  Counts counts;
  testing::Signal first_closed;
  FakeServer server([&](FakePeer& peer, int index) {
    if (index > 0) return Serve(peer, counts);
    if (!peer.Login()) return;
    peer.Read();
    ++counts.prepares;
    AnswerPrepare(peer, 1);
    // Hangup returns once the client's side has received the end, or after its own bound, and the
    // signal is set only then. Setting it earlier could let the test run while the connection
    // still looked open.
    peer.Hangup();
    first_closed.Set();
  });
  auto [db, err] = Database::Open("mysql", server.Dsn());
  auto [stmt, perr] = db->Prepare("INSERT INTO t VALUES(?)");
  ASSERT_FALSE(perr) << perr.message();
  ASSERT_TRUE(first_closed.WaitFor(5s));
  testing::LogCapture capture;
  // A send that only takes a ready connection finds none and leaves the dial
  // to Finish.
  const Value args[] = {1};
  auto [pending, serr] = stmt->Send(args, true);
  ASSERT_FALSE(serr) << serr.message();
  EXPECT_FALSE(pending.sent());
  EXPECT_EQ(server.connections(), 1);
  auto [result, xerr] = pending.Finish();
  const std::string log = capture.text();
  EXPECT_FALSE(xerr) << xerr.message();
  EXPECT_EQ(result.rows_affected, 1u);
  EXPECT_EQ(server.connections(), 2);
  // A prepared statement belongs to the connection it was made on, so the replacement needs a
  // prepare of its own before the single execute.
  EXPECT_EQ(counts.prepares, 2);
  EXPECT_EQ(counts.executes, 1);
  EXPECT_NE(log.find("connection closed by the server"), std::string::npos) << log;
}

// A caller that polls the idle connections can spare the next execute its own look at the stream,
// but the poll's word holds for that one use. In the first case the poll reports the close; in the
// second the close comes after the execute that the poll covered, and the next one must notice it
// alone.
TEST(AccessLayerTest, AWatchedIdleConnectionIsTakenOnThePollsWordOnlyOnce) {
  struct Case {
    const char* what;
    int answers;  // commands the first connection answers before it is closed
  } cases[] = {
      // The poll sees the close and hands the connection back to be looked at.
      {"closed while the poll watched it", 1},
      // The poll spoke for the execute it came before, not for the next.
      {"closed after the execute the poll spoke for", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Counts counts;
    testing::Signal first_closed;
    FakeServer server([&](FakePeer& peer, int index) {
      if (index > 0) return Serve(peer, counts);
      if (!peer.Login()) return;
      // The first command is the prepare. With one answer the stream ends right after it; with
      // two, the first execute is answered as well and the stream ends behind that.
      for (int answered = 0; answered < c.answers; ++answered) {
        FakePeer::Packet p = peer.Read();
        if (!p.ok) return;
        if (p.payload[0] == 0x16) AnswerPrepare(peer, 1);
        if (p.payload[0] == 0x17) {
          ++counts.executes;
          peer.Write(1, OkPacket(1));
        }
      }
      peer.Hangup();
      first_closed.Set();
    });
    auto [db, err] = Database::Open("mysql", server.Dsn());
    auto [stmt, perr] = db->Prepare("INSERT INTO t VALUES(?)");
    ASSERT_FALSE(perr) << perr.message();
    int fds[4];
    ASSERT_EQ(db->WatchIdle(fds, 4), 1u);
    pollfd watched{fds[0], POLLIN, 0};
    testing::LogCapture quiet;
    if (c.answers == 1) {
      ASSERT_TRUE(first_closed.WaitFor(5s));
      ASSERT_EQ(::poll(&watched, 1, 5000), 1);
      // The readable descriptor goes back to the pool, so the connection is looked at again before
      // use instead of being taken as it is.
      db->IdleReported(fds[0]);
    } else {
      // Nothing to read means that the idle connection is still quiet. The execute that follows is
      // the one this poll speaks for.
      ASSERT_EQ(::poll(&watched, 1, 0), 0);
      ASSERT_FALSE(stmt->Exec({1}).second);
      ASSERT_TRUE(first_closed.WaitFor(5s));
    }
    auto [result, xerr] = stmt->Exec({1});
    EXPECT_FALSE(xerr) << xerr.message();
    EXPECT_EQ(server.connections(), 2);
    // In the first case the replacement runs the only execute, which makes one. In the second each
    // connection runs one, which makes two. In both the total equals the number of answers, and a
    // repeated insert would push it higher.
    EXPECT_EQ(counts.executes, c.answers);
  }
}

// Takes Send and Finish apart: when the command goes out, what happens if the connection lacks the
// statement, and what becomes of an execute that is dropped between the two steps.
TEST(AccessLayerTest, AnExecuteIsSentAndItsAnswerReadInTwoSteps) {
  // Answers each execute only once the test lets it, so that Send can be seen
  // to return with the answer still to come.
  Counts counts;
  testing::Signal executed, answer;
  FakeServer server([&](FakePeer& peer, int) {
    if (!peer.Login()) return;
    for (;;) {
      FakePeer::Packet p = peer.Read();
      if (!p.ok || p.payload[0] == 0x01) return;
      if (p.payload[0] == 0x16) {
        ++counts.prepares;
        AnswerPrepare(peer, 1);
      }
      if (p.payload[0] != 0x17) continue;
      ++counts.executes;
      executed.Set();
      // The first execute waits here for the test. A Signal stays set, so every later one is
      // answered at once.
      if (!answer.WaitFor(5s)) return;
      peer.Write(1, OkPacket(1));
    }
  });
  auto [db, err] = Database::Open("mysql", server.Dsn());
  auto [stmt, perr] = db->Prepare("INSERT INTO t VALUES(?)");
  ASSERT_FALSE(perr) << perr.message();
  const Value args[] = {1};

  // Open and prepared: the command is out before Send returns.
  auto [pending, serr] = stmt->Send(args, true);
  ASSERT_FALSE(serr) << serr.message();
  EXPECT_TRUE(pending.sent());
  ASSERT_TRUE(executed.WaitFor(5s));
  answer.Set();
  auto [result, xerr] = pending.Finish();
  EXPECT_FALSE(xerr) << xerr.message();
  EXPECT_EQ(result.rows_affected, 1u);
  // An execute can be finished once. The second call must return an error, since the answer has
  // been read and another read would wait for a packet that is not coming.
  EXPECT_EQ(pending.Finish().second.message(), "sql: the execute is finished");
  // Errors found before anything is sent come from Send itself.
  const Value two[] = {1, 2};
  EXPECT_EQ(stmt->Send(two, true).second.message(), "sql: expected 1 arguments, got 2");

  // An idle connection without the statement: nothing goes out until Finish,
  // which prepares it there.
  {
    // Gets a connection straight from the pool, without a prepared statement, and puts it back.
    // The counts below hold only if Send then picks this one and not the idle connection that
    // already has the statement.
    auto [bare, berr] = PoolOf(*db).Acquire(true);
    ASSERT_FALSE(berr) << berr.message();
    PoolOf(*db).Release(std::move(bare));
    auto [unsent, uerr] = stmt->Send(args, true);
    ASSERT_FALSE(uerr) << uerr.message();
    EXPECT_FALSE(unsent.sent());
    EXPECT_EQ(counts.prepares, 1);
    EXPECT_EQ(counts.executes, 1);
    EXPECT_FALSE(unsent.Finish().second);
    EXPECT_EQ(counts.prepares, 2);
    EXPECT_EQ(counts.executes, 2);
  }

  // A sent execute dropped unfinished gives its connection up: its answer
  // never meets another command.
  {
    testing::LogCapture quiet;
    const int before = server.connections();
    // The returned pending execute is not kept, so it is destroyed at the end of this statement
    // with its answer unread.
    stmt->Send(args, true);
    // Send returns when the command is out, which may be before the server has counted it. The
    // loop waits for the count with a bound of five seconds, so a lost command fails the test
    // instead of hanging it.
    for (auto end = std::chrono::steady_clock::now() + 5s;
         counts.executes < 3 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(counts.executes, 3);
    auto [after, aerr] = stmt->Exec(args);
    EXPECT_FALSE(aerr) << aerr.message();
    EXPECT_EQ(counts.executes, 4);
    EXPECT_EQ(quiet.text().find("busy buffer"), std::string::npos) << quiet.text();
    // The count of connections stays the same because the next execute finds the remaining idle
    // connection. Had the dropped one been put back into the pool, its unread answer would have
    // stood in front of the new command's.
    EXPECT_EQ(server.connections(), before);  // the other idle one
  }
}

// Three connections in all: the idle one found closed and two new ones that break at the prepare.
// The closed idle connection uses up one of the three attempts. No execute reached a server, so
// the plain bad connection error is right and there is nothing to settle.
TEST(AccessLayerTest, AnExecuteFindingOnlyBrokenConnectionsFails) {
  // The first connection is closed while idle; every new one breaks at the prepare.
  Counts counts;
  testing::Signal first_closed;
  FakeServer server([&](FakePeer& peer, int index) {
    if (index > 0) return Serve(peer, counts, 0x16);
    if (!peer.Login()) return;
    peer.Read();
    AnswerPrepare(peer, 1);
    peer.Hangup();
    first_closed.Set();
  });
  auto [db, err] = Database::Open("mysql", server.Dsn());
  auto [stmt, perr] = db->Prepare("INSERT INTO t VALUES(?)");
  ASSERT_FALSE(perr) << perr.message();
  ASSERT_TRUE(first_closed.WaitFor(5s));
  testing::LogCapture quiet;
  EXPECT_EQ(stmt->Exec({1}).second.message(), "driver: bad connection");
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(counts.executes, 0);
}

// Some refusals say that the server itself cannot do work now, and keeping such a connection would
// make the following executes fail as well. The test refuses one execute and runs another: two
// connections mean that the first was given up, one means that it was kept.
TEST(AccessLayerTest, AConnectionWhoseServerTakesNoWorkIsGivenUp) {
  struct Case {
    uint16_t code;
    const char* message;
    int connections;  // after the refused execute and one more
  };
  const Case cases[] = {
      {1047, "WSREP has not yet prepared node for application use", 2},
      {1053, "Server shutdown in progress", 2},
      {1290, "The MariaDB server is running with the --read-only option", 2},
      // A certification conflict or a duplicate is the statement's own failure.
      {1213, "Deadlock found when trying to get lock; try restarting transaction", 1},
      {1062, "Duplicate entry 'a' for key 'PRIMARY'", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Counts counts;
    FakeServer server([&](FakePeer& peer, int index) {
      if (index > 0) return Serve(peer, counts);
      if (!peer.Login()) return;
      for (;;) {
        FakePeer::Packet p = peer.Read();
        if (!p.ok || p.payload[0] == 0x01) return;
        if (p.payload[0] == 0x16) AnswerPrepare(peer, 1);
        if (p.payload[0] != 0x17) continue;
        // Only the first execute is refused. The old connection would accept the second, so the
        // number of connections, and not the second result, tells whether it was replaced.
        peer.Write(1, counts.executes++ == 0 ? ErrPacket(c.code, c.message) : OkPacket(1));
      }
    });
    auto [db, err] = Database::Open("mysql", server.Dsn());
    auto [stmt, perr] = db->Prepare("INSERT INTO t VALUES(?)");
    ASSERT_FALSE(perr) << perr.message();
    EXPECT_EQ(stmt->Exec({1}).second.message(),
              "Error " + std::to_string(c.code) + ": " + c.message);
    auto [result, xerr] = stmt->Exec({1});
    EXPECT_FALSE(xerr) << xerr.message();
    EXPECT_EQ(result.rows_affected, 1u);
    EXPECT_EQ(server.connections(), c.connections);
  }
}

// Ping must go to the server and come back within the time it is given, whatever the server does.
// Each case expects exactly one connection and one "DO 1", so there is no retry behind a failed
// ping.
TEST(AccessLayerTest, APingAsksTheServerOnAConnectionOfItsOwnWithinItsBound) {
  struct Case {
    const char* name;
    std::string answer;  // empty: none at all
    std::string message;
  };
  const std::vector<Case> cases = {
      {"takes work", OkPacket(), ""},
      {"a node outside the primary component",
       ErrPacket(1047, "WSREP has not yet prepared node for application use"),
       "Error 1047: WSREP has not yet prepared node for application use"},
      {"frozen", "", "read tcp "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> queries;
    FakeServer server([&](FakePeer& peer, int) {
      if (!peer.Login()) return;
      FakePeer::Packet p = peer.Read();
      if (!p.ok) return;
      {
        // The script's thread writes the list and the test's thread reads it, so both hold the
        // mutex.
        std::lock_guard lock(mu);
        queries.push_back(p.payload);
      }
      if (c.answer.empty()) {
        peer.Read();  // until the client gives up
        return;
      }
      peer.Write(1, c.answer);
      peer.Read();  // the client's goodbye
    });
    auto [db, err] = Database::Open("mysql", server.Dsn());
    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    Error ping = db->Ping(300ms);
    ::testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(ping.message().substr(0, c.message.size()), c.message) << ping.message();
    // An empty expected message makes the prefix check above true for any text, so this line is
    // what requires the ping to succeed in that case.
    EXPECT_EQ(ping.message().empty(), c.message.empty());
    EXPECT_EQ(server.connections(), 1);
    std::lock_guard lock(mu);
    EXPECT_EQ(queries, std::vector<std::string>{"\x03" "DO 1"});
  }
  auto [nowhere, err] = Database::Open("mysql", "u:p@tcp(127.0.0.1:1)/db");
  EXPECT_EQ(nowhere->Ping(300ms).message().rfind("dial tcp 127.0.0.1:1: ", 0), 0u);
  nowhere->Close();
  EXPECT_EQ(nowhere->Ping(300ms).message(), "sql: database is closed");
}

// ---- Settling a lost answer ---------------------------------------------------

const std::string kUptime =
    "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'UPTIME'";
// The scripts compare query texts for equality, so this has to match what the client sends,
// character for character. It counts session 9 only when it belongs to the client's own user: the
// part of USER() before the "@".
const std::string kListed =
    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = 9 AND USER = "
    "SUBSTRING_INDEX(USER(), '@', 1)";
const std::string kKill = "KILL CONNECTION 9";
const char kProbe[] = "SELECT 1 FROM t WHERE a = ? AND b = ?";

// An execute of session 9, opened ten seconds ago, whose answer was lost.
Error LostOnSession9() {
  // The age of ten seconds is compared with the server's uptime. An uptime of 1000 s means that
  // the server was already running when the session was opened; 3 s means that it has restarted
  // since.
  return Error::AnswerLost("read tcp x: connection closed by the server", 9,
                           std::chrono::steady_clock::now() - 10s);
}

// To settle a lost answer the client first makes sure that the lost session has ended and only
// then looks for the row. In the other order the session could still store the row after the probe
// had found nothing, and the caller would insert it again.
TEST(AccessLayerTest, SettlingEndsTheLostSessionThenLooksForItsWork) {
  struct Case {
    const char* name;
    uint32_t own_id = 20;  // of the settling connection
    std::string uptime = "1000";
    bool listed = true;         // session 9 is in the process list
    std::string kill_answer{};  // empty: OK
    bool first_breaks = false;  // the first settling connection closes at its first query
    bool first_refuses = false;  // the first one is refused as by a node not ready yet
    uint64_t found = 1;
    std::vector<std::string> commands{};  // what the server received
    std::string message{};                // empty: success
  };
  // When the settling connection itself has number 9, the old session must be gone, since a server
  // gives a number to one session at a time; no check is needed. In the two cases where the first
  // connection fails, the sequence starts over from the uptime query on the next one.
  const std::vector<Case> cases = {
      {.name = "still running: ended, waited for, looked for",
       .commands = {kUptime, kListed, kKill, kListed, "prepare", "execute"}},
      {.name = "gone by itself",
       .listed = false,
       .found = 0,
       .commands = {kUptime, kListed, "prepare", "execute"}},
      {.name = "gone when the KILL arrives",
       .kill_answer = ErrPacket(1094, "Unknown thread id: 9"),
       .commands = {kUptime, kListed, kKill, "prepare", "execute"}},
      // Session 9 of the old server ended with it; a session 9 now is another's.
      {.name = "server restarted since",
       .uptime = "3",
       .commands = {kUptime, "prepare", "execute"}},
      {.name = "its own number", .own_id = 9, .commands = {"prepare", "execute"}},
      // A server that keeps its uptime elsewhere: in doubt, the session is alive.
      {.name = "uptime not told",
       .uptime = "",
       .commands = {kUptime, kListed, kKill, kListed, "prepare", "execute"}},
      {.name = "the settling connection breaks",
       .listed = false,
       .first_breaks = true,
       .commands = {kUptime, kUptime, kListed, "prepare", "execute"}},
      {.name = "a node that takes no work yet, then does",
       .listed = false,
       .first_refuses = true,
       .commands = {kUptime, kListed, kUptime, kListed, "prepare", "execute"}},
      {.name = "KILL refused",
       .kill_answer = ErrPacket(1227, "Access denied"),
       .commands = {kUptime, kListed, kKill},
       .message = "Error 1227: Access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> commands;
    FakeServer server([&](FakePeer& peer, int index) {
      // Has to come before Login, because the handshake carries this number to the client.
      peer.connection_id = c.own_id;
      if (!peer.Login()) return;
      // Each connection starts with its own copy of the flag. An accepted KILL clears it, so the
      // second look at the process list finds the session gone.
      bool listed = c.listed;
      for (;;) {
        FakePeer::Packet p = peer.Read();
        if (!p.ok || p.payload[0] == 0x01) return;
        const uint8_t command = static_cast<uint8_t>(p.payload[0]);
        const std::string text = p.payload.substr(1);
        // Closing a statement has no answer in the protocol, and writing one would be taken for
        // the answer to the next command. It is not recorded either, so the expected lists leave
        // it out.
        if (command == 0x19) continue;  // statement closed: no answer
        {
          std::lock_guard lock(mu);
          commands.push_back(command == 0x16 ? "prepare" : command == 0x17 ? "execute" : text);
        }
        if (c.first_breaks && index == 0) return;
        if (c.first_refuses && index == 0) {
          peer.Write(1, ErrPacket(1047, "WSREP has not yet prepared node for application use"));
          continue;
        }
        if (command == 0x16) {
          AnswerPrepare(peer, 2);
        } else if (command == 0x17) {
          // The probe is answered with one row for each match, so a count of 0 gives an empty
          // result set. Settle reports the number of rows and not what is in them.
          peer.WriteResultSet(1, std::vector<std::string>(c.found, "1"));
        } else if (text == kUptime && c.uptime.empty()) {
          peer.Write(1, ErrPacket(1109, "Unknown table 'GLOBAL_STATUS' in information_schema"));
        } else if (text == kUptime) {
          peer.WriteResultSet(1, {c.uptime});
        } else if (text == kListed) {
          peer.WriteResultSet(1, {listed ? "1" : "0"});
        } else if (text == kKill && c.kill_answer.empty()) {
          listed = false;
          peer.Write(1, OkPacket());
        } else if (text == kKill) {
          peer.Write(1, c.kill_answer);
        }
      }
    });
    auto [db, err] = Database::Open("mysql", server.Dsn("settleTimeout=5s"));
    const Value args[] = {1, "a"};
    testing::LogCapture capture;
    auto [rows, serr] = db->Settle(LostOnSession9(), kProbe, args);
    const std::string log = capture.text();
    EXPECT_EQ(serr.message(), c.message);
    EXPECT_EQ(rows, c.message.empty() ? c.found : 0);
    const std::string logged = c.message.empty()
                                   ? "settled: " + std::to_string(c.found) + " rows found"
                                   : "not settled: " + c.message;
    EXPECT_NE(log.find(": lost answer of session 9 " + logged + "\n"), std::string::npos) << log;
    std::lock_guard lock(mu);
    EXPECT_EQ(commands, c.commands);
  }
}

// On a cluster the client first asks a node for its state. A node outside the primary component is
// left at once and the probe runs on another one; before the probe, wsrep_sync_wait makes the node
// catch up with the cluster, since a read behind the others could miss a stored row.
TEST(AccessLayerTest, OnAClusterALostAnswerIsSettledOnANodeSyncedInThePrimaryComponent) {
  const std::string out = "WSREP_CLUSTER_STATUS=non-Primary|WSREP_LOCAL_STATE=0|WSREP_READY=OFF";
  const std::string synced = "WSREP_CLUSTER_STATUS=Primary|WSREP_LOCAL_STATE=4|WSREP_READY=ON";
  struct Case {
    const char* name;
    std::string own_state;
    uint64_t found;
    std::vector<std::string> own_commands;
    std::vector<std::string> other_commands;
  };
  const std::string sync = "SET SESSION wsrep_sync_wait = 1";
  // Session 9 belongs to the client's own node, so the uptime and process list queries go to that
  // node alone. The other node gets its state query, the sync setting and the probe. The two cases
  // with the own node out differ only in the number of rows found.
  const std::vector<Case> cases = {
      {"own node synced: settled there, after it caught up", synced, 1,
       {kNodeStateQuery, kUptime, kListed, sync, "prepare", "execute"},
       {}},
      {"own node out: stored", out, 1, {kNodeStateQuery}, {kNodeStateQuery, sync, "prepare", "execute"}},
      {"own node out: not stored", out, 0, {kNodeStateQuery},
       {kNodeStateQuery, sync, "prepare", "execute"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    // Declared before the servers because the scripts write to these lists by reference from other
    // threads.
    std::vector<std::string> own_commands, other_commands;
    auto script = [&](std::vector<std::string>& commands, const std::string& state) {
      // The state is copied into the returned script, while the command list is shared with the
      // test. One script body can so serve as both nodes.
      return [&, state](FakePeer& peer, int) {
        peer.connection_id = 20;
        if (!peer.Login()) return;
        for (;;) {
          FakePeer::Packet p = peer.Read();
          if (!p.ok || p.payload[0] == 0x01) return;
          const uint8_t command = static_cast<uint8_t>(p.payload[0]);
          const std::string text = p.payload.substr(1);
          if (command == 0x19) continue;
          {
            std::lock_guard lock(mu);
            commands.push_back(command == 0x16 ? "prepare" : command == 0x17 ? "execute" : text);
          }
          if (command == 0x16) {
            AnswerPrepare(peer, 2);
          } else if (command == 0x17) {
            peer.WriteResultSet(1, std::vector<std::string>(c.found, "1"));
          } else if (text == kNodeStateQuery) {
            peer.WriteResultSet(1, {state});
          } else if (text == kUptime) {
            peer.WriteResultSet(1, {"1000"});
          } else if (text == kListed) {
            peer.WriteResultSet(1, {"0"});
          } else {
            peer.Write(1, OkPacket());
          }
        }
      };
    };
    // Started first because the connection string for the own node has to name this server's
    // address.
    FakeServer other(script(other_commands, synced));
    FakeServer own(script(own_commands, c.own_state));
    auto [db, err] = Database::Open(
        "mysql", own.Dsn("settleTimeout=5s&clusterNodes=" + other.Address()));
    const Value args[] = {1, "a"};
    testing::LogCapture quiet;
    auto [rows, serr] = db->Settle(LostOnSession9(), kProbe, args);
    EXPECT_FALSE(serr) << serr.message();
    EXPECT_EQ(rows, c.found);
    std::lock_guard lock(mu);
    EXPECT_EQ(own_commands, c.own_commands);
    EXPECT_EQ(other_commands, c.other_commands);
  }
}

// Settling against a silent server must end at settleTimeout and say so, with the underlying read
// error behind it. The rest are calls refused at once: an error that is not a lost answer, a limit
// of zero, and a closed database.
TEST(AccessLayerTest, SettlingIsBoundedAndOnlyForLostAnswers) {
  FakeServer server([](FakePeer& peer, int) {
    if (!peer.Login()) return;
    peer.Read();  // never answers
    peer.Read();
  });
  const Value args[] = {1, "a"};
  auto [db, err] = Database::Open("mysql", server.Dsn("settleTimeout=300ms"));
  testing::LogCapture quiet;
  auto [rows, serr] = db->Settle(LostOnSession9(), kProbe, args);
  EXPECT_EQ(serr.message().rfind("no answer within settleTimeout (300 ms): read tcp " +
                                     server.Address() + ": i/o timeout",
                                 0),
            0u)
      << serr.message();

  // A duplicate entry is a definite answer, so there is no open question to put to the server.
  EXPECT_EQ(db->Settle(Error("Error 1062: Duplicate entry"), kProbe, args).second.message(),
            "sql: only a lost answer can be settled");
  auto [off, oerr] = Database::Open("mysql", server.Dsn("settleTimeout=0"));
  EXPECT_EQ(off->Settle(LostOnSession9(), kProbe, args).second.message(), "settleTimeout is zero");
  db->Close();
  EXPECT_EQ(db->Settle(LostOnSession9(), kProbe, args).second.message(), "sql: database is closed");
}

}  // namespace
}  // namespace db
// clang-format on
