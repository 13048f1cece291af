// One connection to a MySQL server: set-up (dial, handshake, authentication,
// packet limit, session variables), the commands the access layer needs, and the
// server's answers. Used by one caller at a time.
//
// Errors whose kind is kBadConnection mean the connection has been given up (its
// socket closed) before the operation can have had an effect on the server, so
// the access layer may retry elsewhere. A connection is also given up, with an
// ordinary error, when the exchange can no longer be trusted: packets out of
// sequence or a malformed answer. When that happens, or a read fails, after an
// execute was sent and before its answer was understood, the error's kind is
// kAnswerLost: the statement may have run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection_settings.hpp"
#include "db/error.hpp"
#include "db/value.hpp"
#include "packet_builder.hpp"
#include "raw_socket.hpp"
#include "stream.hpp"
#include "tls_session.hpp"

namespace db {

struct ExecResult {
  uint64_t affected_rows = 0;
  uint64_t last_insert_id = 0;
  uint64_t rows = 0;  // rows of a result set (read and discarded)
};

struct PreparedStatement {
  uint32_t id = 0;
  uint16_t params = 0;
  uint16_t columns = 0;
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // How long the set-up may wait in all, whatever the limits of the settings: a
  // server that takes the connection and never greets, or stops half-way
  // through, must not hold the caller for ever.
  static constexpr std::chrono::seconds kSetupLimit{30};

  // Dials the settings' address and sets the connection up. With a `deadline`,
  // neither the set-up nor any later read or write waits past it.
  static std::pair<std::unique_ptr<Connection>, Error> Open(
      const ConnectionSettings& settings, std::chrono::steady_clock::time_point deadline =
                                              std::chrono::steady_clock::time_point::max());
  // Sets up a connection over a socket that is already connected (tests, fuzzing).
  // `tls_server_name` is the name the certificate is checked against. Reads and
  // writes end `setup_limit` after the start at the latest.
  static std::pair<std::unique_ptr<Connection>, Error> Setup(
      std::unique_ptr<RawSocket> socket, const ConnectionSettings& settings,
      std::string_view tls_server_name, std::chrono::nanoseconds setup_limit = kSetupLimit);

  std::pair<PreparedStatement, Error> Prepare(std::string_view query);
  // Runs a prepared statement; the caller has checked the argument count. A
  // result set is read and its rows counted. SendExecute and then
  // ReadExecuteAnswer, with nothing between them on this connection.
  std::pair<ExecResult, Error> Execute(const PreparedStatement& stmt, std::span<const Value> args);
  // The execute's command (with its long data before it), written out; its
  // answer is left for ReadExecuteAnswer. An error means no answer is to be
  // read: nothing went out, or the connection has been given up (kind
  // kBadConnection, nothing of it can have reached the server as a command).
  Error SendExecute(const PreparedStatement& stmt, std::span<const Value> args);
  // The answer to the execute that SendExecute wrote out; from here a lost
  // answer is kAnswerLost.
  std::pair<ExecResult, Error> ReadExecuteAnswer();
  // A text query whose answer is read like an execute's.
  std::pair<ExecResult, Error> Query(std::string_view text);
  // A text query answered by rows: the first column of the first row ("" for NULL).
  std::pair<std::string, Error> QueryValue(std::string_view text);
  // Sends COM_STMT_CLOSE; no answer comes.
  void CloseStatement(uint32_t id);

  // Before a connection that waited in the pool carries a command: a bad
  // connection (logged, given up) when the server closed it or sent anything.
  // `polled`: a poll of the socket has just found nothing to read on it, so
  // the socket is not asked again; what was taken from it before still counts.
  Error CheckIdle(bool polled = false);
  // Sends COM_QUIT when the socket is open, then closes it; a failed close is logged.
  void Close();
  bool closed() const { return socket_->closed(); }
  // The socket's descriptor (-1 once closed), for a poll that watches the
  // connection while it is idle.
  int fd() const { return socket_->fd(); }

  // The server's id of this session, from its greeting (what KILL takes), and
  // when the session was set up.
  uint32_t session_id() const { return session_id_; }
  std::chrono::steady_clock::time_point opened() const { return opened_; }
  size_t packet_limit() const { return packet_limit_; }
  uint16_t status() const { return status_; }

 private:
  Connection(std::unique_ptr<RawSocket> socket, const ConnectionSettings& settings);

  // Set-up (connection_setup.cpp).
  Error Handshake(std::string_view tls_server_name);

  // Authentication (connection_auth.cpp).
  // Reads the answer to the handshake response and follows the switch request;
  // no packet in parts is taken meanwhile.
  Error Authenticate(const std::string& scramble);
  Error FollowAuthentication(const std::string& scramble);
  // Whether the link keeps a clear password from others: TLS or a Unix socket.
  bool ClearPasswordSafe() const;
  // The password and a zero byte: in clear when `clear`, else encrypted with the
  // server's public key (from the serverPubKey file, or asked of the server
  // with `key_request` when allowPublicKeyRetrieval is set).
  Error SendPassword(std::string_view nonce, uint8_t key_request, bool clear);
  // Writes out_, which holds a secret, and wipes it.
  Error WriteSecret();
  Error ReadPacketLimit();
  Error ApplySessionVariables();

  // Packets (connection.cpp).
  // Back to the bare socket, closed or about to be.
  void EndTls();
  Error BeginCommand();
  // Sends a command's payload; "packet for query is too large" before anything
  // is sent when it exceeds the packet limit.
  Error WriteCommand(PacketBuilder& packet);
  Error WritePacket(PacketBuilder& packet);
  std::pair<std::string_view, Error> ReadPacket();
  Error Fill(size_t want);
  Error Fail(Error err);  // gives the connection up and passes the error on
  Error ReadFailure(Error err);
  Error Malformed();

  // Answers (connection_answers.cpp).
  // The whole answer: the first result, further results discarded, then the
  // warnings check of strict mode.
  std::pair<ExecResult, Error> ReadResult();
  // One result; `first_value` (when given) receives the first column of the
  // first row of a result set.
  Error ReadOne(ExecResult* result, uint16_t* warnings, std::string* first_value);
  Error HandleOk(std::string_view payload, ExecResult* result);
  Error DiscardMoreResults();
  // Reads packets up to and including an end-of-data packet; `rows` (when
  // given) counts those before it.
  Error ReadUntilEof(std::string* first_value, uint64_t* rows = nullptr);
  void NoteEof(std::string_view payload);
  // The "SHOW WARNINGS" list as the operation's error.
  Error ShowWarnings();

  // Local-file requests (local_file.cpp).
  Error HandleLocalFile(std::string_view name, ExecResult* result, uint16_t* warnings);

  std::unique_ptr<RawSocket> socket_;
  std::unique_ptr<TlsSession> tls_;
  Stream* stream_;  // the socket, or the TLS session over it
  const ConnectionSettings settings_;
  size_t packet_limit_ = 0xFFFFFF;
  uint32_t server_capabilities_ = 0;
  uint32_t session_id_ = 0;
  std::chrono::steady_clock::time_point opened_{};
  uint16_t status_ = 0;
  uint8_t sequence_ = 0;
  PacketBuilder out_;
  PacketBuilder long_data_out_;
  std::vector<uint16_t> long_args_;  // arguments of an execute sent as long data
  std::string in_;                   // receive buffer, grown in steps of 4096 bytes
  size_t in_begin_ = 0;              // first unread byte
  size_t in_end_ = 0;                // end of received bytes
  std::string joined_;               // payload of a packet that came in parts
  // How large a packet that came in parts may grow; none does while logging in.
  size_t join_limit_ = SIZE_MAX;
};

}  // namespace db
