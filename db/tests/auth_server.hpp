// A scripted server for the password methods that the private MariaDB lacks:
// the server side of caching_sha2_password (fast and full authentication, over
// TCP, TLS and a Unix socket, the RSA key asked for or already known) and of
// sha256_password, written from the protocol notes. Once a login succeeds it
// logs in to an upstream server with the native method and relays the session
// there, so that what follows the login is a real server's work.
//
// Whether it does what real servers do is checked by a real client program
// (the `mariadb` client) in the same tests: it must log in with the right
// password and be refused with a wrong one.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct evp_pkey_st EVP_PKEY;

namespace db::testing {

// What the server side does with an RSA-OAEP (SHA-1) packet of the password:
// decrypts it with the private key and XORs the nonce out again (the nonce
// repeated). Empty when it cannot be decrypted.
// The public half of `key` in PEM ("BEGIN PUBLIC KEY").
std::string PublicKeyPem(EVP_PKEY* key);

std::string DecryptPassword(EVP_PKEY* key, std::string_view packet, std::string_view nonce);

class AuthServer {
 public:
  struct Account {
    std::string password;
    std::string method;  // "caching_sha2_password" or "sha256_password"
  };
  struct Options {
    std::map<std::string, Account> accounts;  // by user name
    // The method the greeting names.
    std::string greeting_plugin = "caching_sha2_password";
    // PEM files of the certificate and key for TLS; empty: no TLS offered.
    std::string tls_cert;
    std::string tls_key;
    // Where a session goes after its login: a server on 127.0.0.1 and an
    // account of it with the native method.
    int upstream_port = 0;
    std::string upstream_user;
    std::string upstream_password;
    // Directory for the Unix socket and the public key file.
    std::string dir;
  };

  explicit AuthServer(Options options);
  ~AuthServer();
  AuthServer(const AuthServer&) = delete;
  AuthServer& operator=(const AuthServer&) = delete;

  int port() const { return port_; }
  const std::string& socket_path() const { return socket_path_; }
  // The server's RSA public key in PEM, and a file holding it.
  const std::string& public_key_pem() const { return public_key_pem_; }
  const std::string& public_key_file() const { return public_key_file_; }

  // How each login so far went, in order: "fast", "full-clear", "full-rsa-fetched",
  // "full-rsa-pinned", "sha256-clear", "sha256-rsa-fetched", "sha256-rsa-pinned",
  // "sha256-empty", each with " refused" appended when the password was wrong;
  // "unknown user", "bad answer", "upstream failed".
  std::vector<std::string> logins() const;
  void ClearLogins();
  // Empties the cache of caching_sha2_password, so that the next login of
  // every account needs full authentication.
  void ForgetCache();

 private:
  class Session;
  void Accept();
  void Serve(int fd, bool unix_socket);
  void Note(const std::string& what);
  bool Cached(const std::string& user);
  void Cache(const std::string& user);

  Options options_;
  SSL_CTX* tls_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string public_key_pem_;
  std::string public_key_file_;
  std::string socket_path_;
  int tcp_fd_ = -1;
  int unix_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::set<int> live_fds_;
  std::set<std::string> cache_;
  std::vector<std::string> logins_;
};

}  // namespace db::testing
