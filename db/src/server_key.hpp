// The server's RSA public key, with which the password travels over a link that
// neither TLS nor a Unix socket protects: read from the PEM text the server sends
// or from a file the user names, and used for RSA-OAEP (SHA-1) encryption.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "db/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace db {

class ServerKey {
 public:
  // Bounds on what is accepted: a PEM text of at most kMaxPemSize bytes, an RSA
  // modulus of kMinBits to kMaxBits bits.
  static constexpr size_t kMaxPemSize = 16384;
  static constexpr int kMinBits = 1024;
  static constexpr int kMaxBits = 16384;

  // An RSA public key in PEM ("BEGIN PUBLIC KEY"); `origin` says where it came
  // from in the error ("the server's public key", "serverPubKey file '...'").
  static std::pair<ServerKey, Error> FromPem(std::string_view pem, const std::string& origin);
  // The key in the file at `path` (relative to the working directory), which
  // must be a regular file of at most kMaxPemSize bytes.
  static std::pair<ServerKey, Error> FromFile(const std::string& path);

  // RSA-OAEP of (password + zero byte) XOR the nonce, the nonce repeated; as
  // long as the key's modulus. Fails when the password is too long for the key.
  std::pair<std::string, Error> Encrypt(std::string_view password, std::string_view nonce) const;

  explicit operator bool() const { return key_ != nullptr; }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace db
