// TLS over a connected RawSocket. Verified mode checks the server's certificate
// against the host's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured)
// and against the server name; unverified mode only encrypts.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "db/connection_settings.hpp"
#include "db/error.hpp"
#include "raw_socket.hpp"
#include "stream.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace db {

class TlsSession final : public Stream {
 public:
  ~TlsSession() override;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Runs the TLS handshake on `socket`, which must outlive the session.
  // `server_name` is a host name or IP address; verified mode without one fails.
  static std::pair<std::unique_ptr<TlsSession>, Error> Start(RawSocket& socket, TlsMode mode,
                                                             std::string_view server_name);

  std::pair<size_t, Error> Read(char* buf, size_t n) override;
  Error Write(std::string_view data) override;
  // Without blocking: whether application data waits to be read; an error when
  // the server closed the session or the stream. Records that carry no data
  // (session tickets) are consumed on the way.
  std::pair<bool, Error> Peek() override;
  bool HoldsInput() override;

 private:
  explicit TlsSession(RawSocket& socket) : socket_(socket) {}
  Error Flush();
  Error Fill();
  Error SslFailure(const char* what, int ret);

  RawSocket& socket_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // bytes from the socket, owned by ssl_
  BIO* out_ = nullptr;  // bytes for the socket, owned by ssl_
};

}  // namespace db
