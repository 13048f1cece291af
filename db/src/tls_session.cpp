/*
 * Runs a TLS client whose OpenSSL side never touches the socket: it reads from and writes to two
 * memory BIOs, and Fill and Flush carry the bytes between these and the RawSocket. The socket's
 * time limits and error texts therefore apply to TLS traffic unchanged. Start returns a session
 * only once the handshake is done, so the other methods can rely on ssl_ and both BIOs being set.
 * Input may wait in three places, as decrypted data in ssl_, as raw bytes in in_ or in the socket
 * itself, and Peek looks through them in that order.
 */
#include "tls_session.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

namespace db {
namespace {

bool IsIpAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Reports the oldest entry of the thread's error queue and drops the rest, so it must run before
// anything else clears the queue.
std::string OpenSslText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "handshake failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

// Start's early returns also end here, with one or both pointers still null. The socket is left
// open, as the session only refers to it.
TlsSession::~TlsSession() {
  if (ssl_) SSL_free(ssl_);  // frees both BIOs
  if (ctx_) SSL_CTX_free(ctx_);
}

std::pair<std::unique_ptr<TlsSession>, Error> TlsSession::Start(RawSocket& socket, TlsMode mode,
                                                                std::string_view server_name) {
  std::unique_ptr<TlsSession> t(new TlsSession(socket));
  const std::string name(server_name);
  ERR_clear_error();
  // OpenSSL takes an empty host name as a request for no name check, so it has to be refused here.
  if (mode == TlsMode::kVerified && name.empty()) {
    return {nullptr, Error("tls: no server name to verify the certificate against")};
  }
  t->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!t->ctx_) return {nullptr, Error("tls: " + OpenSslText())};
  SSL_CTX_set_min_proto_version(t->ctx_, TLS1_2_VERSION);
  if (mode == TlsMode::kVerified) {
    if (SSL_CTX_set_default_verify_paths(t->ctx_) != 1) {
      return {nullptr, Error("tls: loading trusted roots: " + OpenSslText())};
    }
    SSL_CTX_set_verify(t->ctx_, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(t->ctx_, SSL_VERIFY_NONE, nullptr);
  }
  t->ssl_ = SSL_new(t->ctx_);
  if (!t->ssl_) return {nullptr, Error("tls: " + OpenSslText())};
  t->in_ = BIO_new(BIO_s_mem());
  t->out_ = BIO_new(BIO_s_mem());
  if (!t->in_ || !t->out_) {
    // Until SSL_set_bio hands the BIOs over, ssl_ does not own them and the destructor would not
    // free them.
    if (t->in_) BIO_free(t->in_);
    if (t->out_) BIO_free(t->out_);
    t->in_ = t->out_ = nullptr;
    return {nullptr, Error("tls: out of memory")};
  }
  // An empty memory BIO means "try again later", not end of stream.
  BIO_set_mem_eof_return(t->in_, -1);
  SSL_set_bio(t->ssl_, t->in_, t->out_);

  const bool ip = IsIpAddress(name);
  // Server name indication carries host names only, not IP addresses.
  if (!name.empty() && !ip) SSL_set_tlsext_host_name(t->ssl_, name.c_str());
  if (mode == TlsMode::kVerified) {
    X509_VERIFY_PARAM* param = SSL_get0_param(t->ssl_);
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (ok != 1) return {nullptr, Error("tls: invalid server name " + name)};
  }

  for (;;) {
    int ret = SSL_connect(t->ssl_);
    // Flushed before the result is looked at: even a finished or failed handshake can leave a last
    // message or an alert in out_ for the server.
    if (Error err = t->Flush()) return {nullptr, err};
    if (ret == 1) break;
    int why = SSL_get_error(t->ssl_, ret);
    if (why == SSL_ERROR_WANT_READ) {
      if (Error err = t->Fill()) return {nullptr, err};
      continue;
    }
    // A rejected certificate has its own result code, which gives a clearer text than the general
    // entry in the error queue.
    long verify = SSL_get_verify_result(t->ssl_);
    if (mode == TlsMode::kVerified && verify != X509_V_OK) {
      ERR_clear_error();
      return {nullptr, Error(std::string("tls: certificate verify failed: ") +
                             X509_verify_cert_error_string(verify))};
    }
    return {nullptr, Error("tls: " + OpenSslText())};
  }
  return {std::move(t), Error()};
}

Error TlsSession::Flush() {
  size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return Error();
  // One send per flush: the write time limit applies to the packet as a whole.
  std::string bytes(pending, '\0');
  int n = BIO_read(out_, bytes.data(), static_cast<int>(pending));
  if (n <= 0) return Error();
  bytes.resize(static_cast<size_t>(n));
  return socket_.SendAll(bytes);
}

// Blocks for at most the socket's read limit. One call may bring less than a whole TLS record, so
// callers try their SSL call again and come back if it still wants input.
Error TlsSession::Fill() {
  char buf[16384];
  auto [n, err] = socket_.RecvSome(buf, sizeof buf);
  if (err) return err;
  BIO_write(in_, buf, static_cast<int>(n));
  return Error();
}

// Must follow the failed call directly, since SSL_get_error judges by `ret` and the thread's error
// queue.
Error TlsSession::SslFailure(const char* what, int ret) {
  int why = SSL_get_error(ssl_, ret);
  std::string text = std::string(what) + " " + socket_.description() + ": tls: ";
  text += why == SSL_ERROR_ZERO_RETURN ? "connection closed by the server" : OpenSslText();
  return Error(text, Error::Kind::kBadConnection);
}

std::pair<size_t, Error> TlsSession::Read(char* buf, size_t n) {
  for (;;) {
    // OpenSSL takes an int length; the cap of 1 << 30 keeps a larger n from turning negative.
    int ret = SSL_read(ssl_, buf, static_cast<int>(n > 1 << 30 ? 1 << 30 : n));
    if (ret > 0) return {static_cast<size_t>(ret), Error()};
    if (SSL_get_error(ssl_, ret) == SSL_ERROR_WANT_READ) {
      // The SSL call may have queued protocol bytes of its own, which must leave before this side
      // waits for the server.
      if (Error err = Flush()) return {0, err};
      if (Error err = Fill()) return {0, err};
      continue;
    }
    return {0, SslFailure("read", ret)};
  }
}

Error TlsSession::Write(std::string_view data) {
  while (!data.empty()) {
    int chunk = static_cast<int>(data.size() > 1 << 30 ? 1 << 30 : data.size());
    int ret = SSL_write(ssl_, data.data(), chunk);
    // out_ grows as needed, so nothing reaches the socket until the Flush below sends all records
    // together.
    if (ret <= 0) return SslFailure("write", ret);
    data.remove_prefix(static_cast<size_t>(ret));
  }
  return Flush();
}

std::pair<bool, Error> TlsSession::Peek() {
  for (;;) {
    if (SSL_pending(ssl_) > 0) return {true, Error()};
    if (BIO_ctrl_pending(in_) == 0) {
      auto [has, err] = socket_.Peek();
      if (err || !has) return {false, err};
      // Does not block, because the socket has just reported waiting bytes.
      if (Error fill = Fill()) return {false, fill};
    }
    char byte;
    int ret = SSL_peek(ssl_, &byte, 1);
    if (ret > 0) return {true, Error()};
    // Wanting more input means that the bytes held no application data or only part of a record.
    // The loop then asks the socket again and ends with false if nothing is there.
    if (SSL_get_error(ssl_, ret) != SSL_ERROR_WANT_READ) return {false, SslFailure("read", ret)};
  }
}

bool TlsSession::HoldsInput() { return SSL_pending(ssl_) > 0 || BIO_ctrl_pending(in_) > 0; }

}  // namespace db
