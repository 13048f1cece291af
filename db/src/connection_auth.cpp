// Connection: the answer to the authentication, and the password methods that a
// server's switch request may ask for. The handshake response always answers
// with mysql_native_password; a server that wants another method says so with
// a switch request, which is followed once.
#include <string>

#include "auth.hpp"
#include "connection.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "server_key.hpp"

namespace db {
namespace {

using protocol::kMalformedPacket;

const char kOldPasswordMessage[] =
    "this user requires old password authentication. If you still want to use it, please add "
    "'allowOldPasswords=1' to your DSN. See also "
    "https://dev.mysql.com/doc/refman/5.7/en/old-client.html";
const char kClearPasswordMessage[] =
    "this user requires clear text authentication. If you still want to use it, please add "
    "'allowCleartextPasswords=1' to your DSN";
const char kNotSupported[] = "this authentication plugin is not supported";
const char kNeedsKeyMessage[] =
    "this user's password must be sent encrypted with the server's RSA public key over this "
    "connection without TLS: name the key's file with 'serverPubKey=PATH' in your DSN, or add "
    "'allowPublicKeyRetrieval=true' to fetch the key from the server, or use 'tls'";
const char kFetchedKeyMessage[] =
    "the server's RSA public key was fetched over an unencrypted connection "
    "(allowPublicKeyRetrieval): anyone between client and server could have replaced it; "
    "name the key's file with serverPubKey to pin it";

// caching_sha2_password's "more data" after the first answer.
constexpr uint8_t kFastAuthOk = 0x03;
constexpr uint8_t kFullAuthNeeded = 0x04;
// The byte that asks the server for its public key.
constexpr uint8_t kCachingSha2KeyRequest = 0x02;
constexpr uint8_t kSha256KeyRequest = 0x01;

constexpr size_t kSha2NonceSize = 20;
constexpr size_t kEd25519NonceSize = 32;

// The nonce of a caching_sha2_password or sha256_password switch request: 20
// bytes, a zero byte after them not being part of it.
std::pair<std::string_view, bool> Sha2Nonce(std::string_view data) {
  if (data.size() == kSha2NonceSize + 1 && data.back() == '\0') data.remove_suffix(1);
  return {data, data.size() == kSha2NonceSize};
}

}  // namespace

Error Connection::WriteSecret() {
  Error err = WritePacket(out_);
  Wipe(out_.buffer());
  out_.Reset();
  return err;
}

Error Connection::Authenticate(const std::string& scramble) {
  // No answer of a login needs a packet of 16 MiB, let alone more in parts.
  join_limit_ = 0;
  Error err = FollowAuthentication(scramble);
  join_limit_ = SIZE_MAX;
  return err;
}

Error Connection::FollowAuthentication(const std::string& scramble) {
  bool answered_switch = false;
  // Set while a caching_sha2_password "more data" packet may come, to its nonce.
  std::string sha2_nonce;
  bool sha2_pending = false;
  for (;;) {
    auto [payload, err] = ReadPacket();
    if (err) return err;
    const uint8_t first = static_cast<uint8_t>(payload[0]);
    if (first == protocol::kOk) {
      ExecResult ignored;
      return HandleOk(payload, &ignored);
    }
    if (first == protocol::kErr) return protocol::ServerError(payload);
    if (first == protocol::kAuthMoreData && sha2_pending) {
      sha2_pending = false;
      if (payload.size() != 2) return Error(kMalformedPacket);
      const uint8_t next = static_cast<uint8_t>(payload[1]);
      if (next == kFastAuthOk) continue;  // the OK follows
      if (next != kFullAuthNeeded) return Error(kMalformedPacket);
      if (Error e = SendPassword(sha2_nonce, kCachingSha2KeyRequest, ClearPasswordSafe())) {
        return e;
      }
      continue;
    }
    if (first != protocol::kEof) return Error(kMalformedPacket);

    const std::string_view plugin = protocol::AuthSwitchPlugin(payload);
    const std::string_view data = protocol::AuthSwitchData(payload);
    out_.Reset();
    if (plugin == "mysql_old_password") {
      if (answered_switch || !settings_.allow_old_passwords) return Error(kOldPasswordMessage);
      out_.Bytes(OldPasswordAnswer(settings_.password, scramble));
      out_.U8(0);
    } else if (plugin == "mysql_clear_password") {
      if (answered_switch || !settings_.allow_cleartext_passwords) {
        return Error(kClearPasswordMessage);
      }
      out_.Bytes(settings_.password);
      out_.U8(0);
    } else if (answered_switch) {
      return Error(kNotSupported);
    } else if (plugin == "caching_sha2_password") {
      auto [nonce, ok] = Sha2Nonce(data);
      if (!ok) return Error(kMalformedPacket);
      std::string answer = CachingSha2Answer(settings_.password, nonce);
      out_.Bytes(answer);
      Wipe(answer);
      sha2_nonce = std::string(nonce);
      sha2_pending = true;
    } else if (plugin == "sha256_password") {
      auto [nonce, ok] = Sha2Nonce(data);
      if (!ok) return Error(kMalformedPacket);
      // The empty password goes as a single zero byte, encrypted or not.
      const bool clear = tls_ != nullptr || settings_.password.empty();
      // Copied: fetching the key reads into the buffer the request lies in.
      if (Error e = SendPassword(std::string(nonce), kSha256KeyRequest, clear)) return e;
      answered_switch = true;
      continue;
    } else if (plugin == "client_ed25519") {
      if (data.size() < kEd25519NonceSize) return Error(kMalformedPacket);
      std::string answer = Ed25519Answer(settings_.password, data.substr(0, kEd25519NonceSize));
      if (answer.empty()) return Error("client_ed25519: the signing library cannot be used");
      out_.Bytes(answer);
      Wipe(answer);
    } else {
      return Error(kNotSupported);
    }
    if (Error e = WriteSecret()) return e;
    answered_switch = true;
  }
}

bool Connection::ClearPasswordSafe() const {
  return tls_ != nullptr || settings_.network == "unix";
}

Error Connection::SendPassword(std::string_view nonce, uint8_t key_request, bool clear) {
  if (clear) {
    out_.Reset();
    out_.Bytes(settings_.password);
    out_.U8(0);
    return WriteSecret();
  }
  ServerKey key;
  if (!settings_.server_pub_key.empty()) {
    auto [from_file, err] = ServerKey::FromFile(settings_.server_pub_key);
    if (err) return err;
    key = std::move(from_file);
  } else if (settings_.allow_public_key_retrieval) {
    out_.Reset();
    out_.U8(key_request);
    if (Error e = WritePacket(out_)) return e;
    auto [payload, err] = ReadPacket();
    if (err) return err;
    const uint8_t first = static_cast<uint8_t>(payload[0]);
    if (first == protocol::kErr) return protocol::ServerError(payload);
    if (first != protocol::kAuthMoreData) return Error(kMalformedPacket);
    auto [fetched, key_err] = ServerKey::FromPem(payload.substr(1), "the server's public key");
    if (key_err) return key_err;
    DB_LOG(kFetchedKeyMessage);
    key = std::move(fetched);
  } else {
    return Error(kNeedsKeyMessage);
  }
  auto [encrypted, err] = key.Encrypt(settings_.password, nonce);
  if (err) return err;
  out_.Reset();
  out_.Bytes(encrypted);
  return WriteSecret();
}

}  // namespace db
