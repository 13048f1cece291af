// Bytes from a server, as the client reads them. The input feeds the answer
// parsers and the public key reader directly, and a whole session over a socket
// pair: set-up, prepare, execute, a text query and a query for a value. Odd
// first bytes put a valid login in front so the fuzzer's bytes reach the
// statement answers; bits 5 to 7 of the first byte put a greeting and a switch
// to one of the password methods in front, so that they reach its answers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "connection.hpp"
#include "protocol.hpp"
#include "server_key.hpp"

// Packets are written as the bytes stand on the wire, a field a string piece.
// clang-format off

namespace {

std::string Packet(uint8_t seq, const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>(payload.size() & 0xFF));
  out.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>((payload.size() >> 16) & 0xFF));
  out.push_back(static_cast<char>(seq));
  return out + payload;
}

std::string LoginPrefix() {
  using namespace std::string_literals;
  const std::string handshake = "\x0a" "5.7-fuzz\0"s + "\x01\x00\x00\x00" "abcdefgh\0"s +
                                "\x04\xAA\x21\x02\x00\x00\x00\x15"s + std::string(10, '\0') +
                                "ijklmnopqrst\0mysql_native_password\0"s;
  const std::string eof = "\xFE\x00\x00\x02\x00"s;
  return Packet(0, handshake) + Packet(2, "\x00\x00\x00\x02\x00\x00\x00"s) +
         Packet(1, "\x01") + Packet(2, "\x03" "def") + Packet(3, eof) +
         Packet(4, "\x05" "65536") + Packet(5, eof);
}

// The greeting and a switch request to a password method, and for 2 the
// request for full authentication after the client's first answer.
std::string MethodPrefix(int method) {
  using namespace std::string_literals;
  const std::string handshake = "\x0a" "8.4-fuzz\0"s + "\x01\x00\x00\x00" "abcdefgh\0"s +
                                "\x04\xAA\x21\x02\x00\x08\x00\x15"s + std::string(10, '\0') +
                                "ijklmnopqrst\0caching_sha2_password\0"s;
  const std::string nonce = "ABCDEFGHIJKLMNOPQRST\0"s;
  switch (method) {
    case 1: return Packet(0, handshake) + Packet(2, "\xFE" "caching_sha2_password\0"s + nonce);
    case 2: return Packet(0, handshake) + Packet(2, "\xFE" "caching_sha2_password\0"s + nonce) +
                   Packet(4, "\x01\x04");
    case 3: return Packet(0, handshake) + Packet(2, "\xFE" "sha256_password\0"s + nonce);
    case 4: return Packet(0, handshake) +
                   Packet(2, "\xFE" "client_ed25519\0"s + std::string(32, 'n'));
    default: return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  db::protocol::ParseHandshake(input);
  db::protocol::ParseOk(input);
  db::protocol::ServerError(input);
  db::protocol::AuthSwitchData(input);
  db::ServerKey::FromPem(input, "fuzz");

  const int method = data[0] >> 5;
  std::string stream = method != 0 ? MethodPrefix(method)
                       : (data[0] & 1) ? LoginPrefix() : std::string();
  stream.append(input);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int buf = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  std::string_view left = stream;
  while (!left.empty()) {
    ssize_t n = write(sv[1], left.data(), left.size());
    if (n <= 0) break;
    left.remove_prefix(static_cast<size_t>(n));
  }
  shutdown(sv[1], SHUT_WR);

  db::ConnectionSettings settings;
  settings.user = "u";
  settings.password = "p";
  settings.database = "db";
  settings.strict = data[0] & 2;
  settings.allow_old_passwords = data[0] & 4;
  settings.allow_cleartext_passwords = data[0] & 8;
  settings.allow_public_key_retrieval = data[0] & 16;
  auto [conn, err] = db::Connection::Setup(db::RawSocket::Adopt(sv[0], "fuzz"), settings, "");
  if (conn) {
    auto [stmt, perr] = conn->Prepare("INSERT INTO t VALUES(?, ?)");
    if (perr) stmt = db::PreparedStatement{1, 2, 0};
    const std::vector<db::Value> args = {int64_t{1}, std::string(300, 'x')};
    conn->Execute(stmt, args);
    conn->Query("SELECT 1");
    conn->QueryValue("SELECT 2");
    conn->CheckIdle();
    conn->Close();
  }
  close(sv[1]);
  return 0;
}
// clang-format on
