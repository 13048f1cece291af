/*
 * Listens on a loopback TCP port and a Unix socket, takes clients through a MySQL login and, once
 * it is granted, copies bytes between the client and the upstream server. The acceptor thread
 * starts a worker for a new connection, and the worker runs Serve, with Session framing packets
 * over the plain socket or TLS. Workers and the test's own threads share the login record, the
 * cache and the set of live descriptors under mu_. On destruction the acceptor stops first, then
 * the live descriptors are shut down so that blocked workers return and can be joined.
 */
#include "auth_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "auth.hpp"
#include "fake_server.hpp"
#include "packet_reader.hpp"
#include "protocol.hpp"

namespace db::testing {
namespace {

// Capabilities offered: those of a 4.1 server with plugin authentication, and
// TLS when it has a certificate; none of the extensions that would change the
// packets a client sends (attributes, length-encoded answers, no EOF).
constexpr uint32_t kCaps =
    0x1 | 0x4 | 0x8 | 0x80 | 0x200 | 0x2000 | 0x8000 | 0x10000 | 0x20000 | 0x80000;
constexpr uint32_t kSsl = 0x800;
constexpr uint32_t kConnectWithDb = 0x8;
// Not offered in kCaps, but Serve still reads the length-encoded form when a client sets the bit.
constexpr uint32_t kLenencAuth = 0x200000;

// Hashes `a` followed by `b` as one message and returns the 32 raw bytes, not hex. With `b` left
// out it is the plain hash of `a`.
std::string Sha256Of(std::string_view a, std::string_view b = {}) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out, nullptr);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// As a server checks the first answer of caching_sha2_password: it keeps
// SHA256(SHA256(password)), takes the answer XOR SHA256(that || nonce) as the
// candidate SHA256(password), and hashes it once more.
bool ScrambleMatches(const std::string& password, std::string_view answer, std::string_view nonce) {
  // An empty password is answered with an empty packet, so the two must be empty together; one
  // without the other is a mismatch.
  if (password.empty() || answer.empty()) return password.empty() && answer.empty();
  // The mask below has 32 bytes, so this check also keeps mask[i] in range.
  if (answer.size() != SHA256_DIGEST_LENGTH) return false;
  const std::string stored = Sha256Of(Sha256Of(password));
  const std::string mask = Sha256Of(stored, nonce);
  std::string candidate(answer);
  for (size_t i = 0; i < candidate.size(); ++i) candidate[i] ^= mask[i];
  return Sha256Of(candidate) == stored;
}

// A nonce for the greeting or a switch request: 20 bytes, none of them zero.
std::string Nonce() {
  std::string n(20, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(n.data()), 20);
  // Zero must not occur because the nonce is followed by a zero byte on the wire. The mapping
  // gives 1 to 126: 0 becomes 1, 125 becomes 126, and 255 (255 % 126 = 3) becomes 4.
  for (char& c : n) c = static_cast<char>((static_cast<unsigned char>(c) % 126) + 1);
  return n;
}

// Succeeds when exactly `n` bytes have arrived. A closed connection, an error and an expired
// receive timeout give false alike, and bytes read up to then are lost to the caller.
bool ReadAll(int fd, char* buf, size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into a false result; without it SIGPIPE would
    // end the test process. The loop is there because send may take just part of the data.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string PublicKeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own buffer, so the text is copied before BIO_free releases
  // it.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

std::string DecryptPassword(EVP_PKEY* key, std::string_view packet, std::string_view nonce) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::string clear(packet.size(), '\0');
  // On entry `len` is the room in `clear`, on success the length of the clear text, which is
  // shorter than the packet because OAEP padding falls away.
  size_t len = clear.size();
  const bool ok =
      ctx && EVP_PKEY_decrypt_init(ctx) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
      EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(clear.data()), &len,
                       reinterpret_cast<const unsigned char*>(packet.data()), packet.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  // A failed decryption leaves entries in this thread's OpenSSL error queue; they are dropped so
  // that later calls do not find them.
  ERR_clear_error();
  // An empty nonce has to stop here, as the loop below takes the index modulo its size.
  if (!ok || nonce.empty()) return {};
  clear.resize(len);
  // With a 20-byte nonce, byte 20 of the text is XORed with nonce[0] again, byte 21 with nonce[1].
  for (size_t i = 0; i < clear.size(); ++i) clear[i] ^= nonce[i % nonce.size()];
  return clear;
}

// One client connection: packets over the socket or over TLS on it.
class AuthServer::Session {
 public:
  // The descriptor is borrowed: Session frees its TLS state but leaves closing to whoever opened
  // the socket.
  Session(int fd, bool unix_socket) : fd_(fd), unix_(unix_socket) {
    // A peer that goes silent during the login makes a read fail after ten seconds instead of
    // holding the worker.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Session() {
    if (ssl_) {
      // The shutdown notice still goes out over the socket, so a Session with TLS must be
      // destroyed before its descriptor is closed.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }

  // The packet numbering runs on across the handshake: with greeting 0 and TLS request 1, the
  // response inside TLS must carry 2.
  bool StartTls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    const bool ok = SSL_accept(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }
  // True also for a plain Unix socket, where caching_sha2_password expects the password in clear.
  // sha256_password asks tls() instead, so over a Unix socket it still goes through RSA.
  bool secure() const { return ssl_ != nullptr || unix_; }
  bool tls() const { return ssl_ != nullptr; }

  std::optional<std::string> Read() {
    unsigned char h[4];
    if (!Raw(reinterpret_cast<char*>(h), 4)) return std::nullopt;
    // Three length bytes, lowest first, then the sequence number: 20 00 00 01 in hex is a 32-byte
    // payload with number 1.
    const size_t len = h[0] | (h[1] << 8) | (static_cast<size_t>(h[2]) << 16);
    if (h[3] != seq_) return std::nullopt;
    ++seq_;
    std::string payload(len, '\0');
    // A payload of zero bytes is a valid packet and comes back as an empty string, distinct from
    // nullopt; an empty password relies on that.
    if (len > 0 && !Raw(payload.data(), len)) return std::nullopt;
    return payload;
  }
  bool Write(std::string_view payload) {
    std::string p = Le(payload.size(), 3);
    p.push_back(static_cast<char>(seq_++));
    p.append(payload);
    return Send(p);
  }
  // Bytes as they come, for the relay after the login.
  ssize_t Some(char* buf, size_t n) {
    if (!ssl_) return ::recv(fd_, buf, n, 0);
    const int got = SSL_read(ssl_, buf, static_cast<int>(n));
    // End of stream and errors both become -1, which the relay treats the same way.
    return got > 0 ? got : -1;
  }
  bool Send(std::string_view data) {
    if (!ssl_) return WriteAll(fd_, data);
    // In its default mode SSL_write returns a positive count when the whole buffer is written, so
    // another result is a failure.
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }
  // Bytes already decrypted and held by OpenSSL; poll on the descriptor does not report them.
  bool Pending() const { return ssl_ && SSL_pending(ssl_) > 0; }
  int fd() const { return fd_; }

 private:
  bool Raw(char* buf, size_t n) {
    if (!ssl_) return ReadAll(fd_, buf, n);
    while (n > 0) {
      const int got = SSL_read(ssl_, buf, static_cast<int>(n));
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  int fd_;
  bool unix_;
  SSL* ssl_ = nullptr;
  // The number of the next packet in either direction: Read and Write both advance it, and it
  // wraps from 255 to 0.
  uint8_t seq_ = 0;
};

AuthServer::AuthServer(Options options) : options_(std::move(options)) {
  key_ = EVP_RSA_gen(2048);
  public_key_pem_ = PublicKeyPem(key_);
  public_key_file_ = options_.dir + "/server-public-key.pem";
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // test can pass its path to a client.
  std::ofstream(public_key_file_) << public_key_pem_;

  if (!options_.tls_cert.empty()) {
    tls_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(tls_, options_.tls_cert.c_str());
    SSL_CTX_use_PrivateKey_file(tls_, options_.tls_key.c_str(), SSL_FILETYPE_PEM);
  }

  tcp_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel pick a free one; getsockname below reads it back
  // for port().
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(tcp_fd_, reinterpret_cast<sockaddr*>(&in), sizeof in);
  ::listen(tcp_fd_, 64);
  socklen_t len_in = sizeof in;
  ::getsockname(tcp_fd_, reinterpret_cast<sockaddr*>(&in), &len_in);
  port_ = ntohs(in.sin_port);

  // A socket file left behind by an earlier run would make bind fail, hence the unlink first.
  socket_path_ = options_.dir + "/auth.sock";
  ::unlink(socket_path_.c_str());
  unix_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // The address was zeroed and the last byte is not written, so the path stays terminated. `dir`
  // must be short enough for the whole path to fit sun_path.
  std::strncpy(un.sun_path, socket_path_.c_str(), sizeof un.sun_path - 1);
  ::bind(unix_fd_, reinterpret_cast<sockaddr*>(&un), sizeof un);
  ::listen(unix_fd_, 64);

  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Started last, because Accept uses the listening sockets and the pipe without a lock.
  acceptor_ = std::thread([this] { Accept(); });
}

AuthServer::~AuthServer() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  // Once the acceptor is gone nothing adds to workers_, so the vector can be walked without the
  // lock below.
  acceptor_.join();
  {
    // Shutdown wakes workers blocked on these sockets while leaving the closing to them. The lock
    // must be released before the joins, since a finishing worker takes it to remove its
    // descriptor.
    std::lock_guard lock(mu_);
    for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  ::close(tcp_fd_);
  ::close(unix_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(socket_path_.c_str());
  // Workers use the TLS context and the key, so both are freed after the joins.
  if (tls_) SSL_CTX_free(tls_);
  EVP_PKEY_free(key_);
}

void AuthServer::Accept() {
  for (;;) {
    pollfd p[3] = {{tcp_fd_, POLLIN, 0}, {unix_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A byte in the pipe means the destructor is waiting; it is looked at before new connections
    // are taken.
    if (p[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      const int fd = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      live_fds_.insert(fd);
      workers_.emplace_back([this, fd, i] {
        Serve(fd, i == 1);
        // Removal and close happen under one lock, so the destructor cannot shut down a number
        // that was closed and given to another socket.
        std::lock_guard lock(mu_);
        live_fds_.erase(fd);
        ::close(fd);
      });
    }
  }
}

std::vector<std::string> AuthServer::logins() const {
  // The caller gets a copy made under the lock and can walk it while workers go on adding.
  std::lock_guard lock(mu_);
  return logins_;
}

void AuthServer::ClearLogins() {
  std::lock_guard lock(mu_);
  logins_.clear();
}

void AuthServer::ForgetCache() {
  std::lock_guard lock(mu_);
  cache_.clear();
}

void AuthServer::Note(const std::string& what) {
  std::lock_guard lock(mu_);
  logins_.push_back(what);
}

bool AuthServer::Cached(const std::string& user) {
  std::lock_guard lock(mu_);
  return cache_.count(user) > 0;
}

void AuthServer::Cache(const std::string& user) {
  std::lock_guard lock(mu_);
  cache_.insert(user);
}

void AuthServer::Serve(int fd, bool unix_socket) {
  Session s(fd, unix_socket);
  std::string nonce = Nonce();
  uint32_t caps = kCaps | (tls_ ? kSsl : 0);
  std::string greeting =
      "\x0a"
      "8.4.3-scripted";
  // Zero bytes are pushed one by one because appending a C string stops at its first zero.
  greeting.push_back('\0');
  // The nonce travels in two pieces: 8 bytes here and the other 12 after the filler.
  greeting += Le(11, 4) + nonce.substr(0, 8);
  greeting.push_back('\0');
  // The capabilities are split too: without TLS they are 0xBA28D, sent as 0xA28D here and 0x000B
  // after the status. The closing 0x15 is 21, the nonce's 20 bytes and its zero.
  greeting += Le(caps & 0xFFFF, 2) + "\x21" + Le(2, 2) + Le(caps >> 16, 2) + "\x15";
  greeting += std::string(10, '\0') + nonce.substr(8);
  greeting.push_back('\0');
  greeting += options_.greeting_plugin;
  greeting.push_back('\0');
  if (!s.Write(greeting)) return;

  std::optional<std::string> response = s.Read();
  if (!response) return;
  // A TLS request is just the fixed head of a response, 4 + 4 + 1 + 23 = 32 bytes. A full response
  // is longer, as a user name with its zero follows, and the client sends it whole once TLS is up.
  if (response->size() == 32 && tls_) {
    if (!s.StartTls(tls_)) return;
    response = s.Read();
    if (!response) return;
  }
  PacketReader r(*response);
  const uint32_t flags = r.U32();
  r.U32();
  const uint8_t charset = r.U8();
  r.Skip(23);
  const std::string user(r.NulString());
  std::string auth;
  if (flags & kLenencAuth) {
    auth = std::string(r.LenencString());
  } else {
    auth = std::string(r.Bytes(r.U8()));
  }
  std::string database;
  if (flags & kConnectWithDb) database = std::string(r.NulStringOrRest());
  const std::string plugin(r.NulStringOrRest());
  if (!r.ok()) return Note("bad answer");

  auto refuse = [&](const std::string& path) {
    // Recorded before the error goes out, so a test that has seen the refusal finds it in
    // logins(). `auth` is captured by reference and so reflects the answer after a switch.
    Note(path + " refused");
    s.Write(ErrPacket(1045, "Access denied for user '" + user + "'@'localhost' (using password: " +
                                (auth.empty() ? "NO" : "YES") + ")"));
  };
  auto it = options_.accounts.find(user);
  if (it == options_.accounts.end()) {
    Note("unknown user");
    s.Write(ErrPacket(1045, "Access denied for user '" + user + "'@'localhost'"));
    return;
  }
  const Account& account = it->second;
  // Clear and RSA answers carry the password with a zero byte at its end, and the comparisons
  // below insist on it.
  const std::string with_nul = account.password + std::string(1, '\0');

  // The first answer of the account's method: in the response when it names
  // the method, else after a switch request with a fresh nonce.
  if (plugin != account.method) {
    // This replaces the greeting's nonce, since the scramble check and the RSA decryption must use
    // the one the client saw last.
    nonce = Nonce();
    std::string sw = "\xFE" + account.method;
    sw.push_back('\0');
    sw += nonce;
    sw.push_back('\0');
    if (!s.Write(sw)) return;
    std::optional<std::string> answer = s.Read();
    if (!answer) return Note("bad answer");
    // An answer to a switch request is the bare packet, with no length in front.
    auth = *answer;
  }

  // The password encrypted with the key, or a request for the key first: how
  // it came and the clear text.
  auto rsa = [&](std::string packet, uint8_t key_request,
                 const std::string& path) -> std::optional<std::pair<std::string, std::string>> {
    std::string how = path + "-rsa-pinned";
    // A single byte cannot be mistaken for an encrypted password, which is 256 bytes under the
    // 2048-bit key.
    if (packet.size() == 1 && static_cast<uint8_t>(packet[0]) == key_request) {
      if (!s.Write("\x01" + public_key_pem_)) return std::nullopt;
      std::optional<std::string> next = s.Read();
      if (!next) return std::nullopt;
      packet = *next;
      how = path + "-rsa-fetched";
    }
    std::string clear = DecryptPassword(key_, packet, nonce);
    // The substitute does not end in a zero byte and so cannot equal with_nul: the login is
    // refused under its RSA path, while nullopt leads to "bad answer".
    if (clear.empty()) clear = "\x01undecryptable";
    return std::make_pair(how, clear);
  };

  std::string path;
  bool granted = false;
  if (account.method == "caching_sha2_password") {
    // A correct scramble is enough just for a cached user or an empty password. A wrong one still
    // goes on to full authentication, so its refusal is recorded under a "full-" path.
    const bool matches = ScrambleMatches(account.password, auth, nonce);
    if (matches && (Cached(user) || account.password.empty())) {
      // An empty password gets no fast-success packet; OK follows directly.
      if (!account.password.empty() && !s.Write("\x01\x03")) return;
      path = "fast";
      granted = true;
    } else {
      if (!s.Write("\x01\x04")) return;
      std::optional<std::string> full = s.Read();
      if (!full) return Note("bad answer");
      if (s.secure()) {
        path = "full-clear";
        granted = *full == with_nul;
      } else {
        auto got = rsa(*full, 0x02, "full");
        if (!got) return Note("bad answer");
        auto [how, clear] = *got;
        path = how;
        granted = clear == with_nul;
      }
      if (granted) Cache(user);
    }
  } else {
    if (s.tls()) {
      path = "sha256-clear";
      granted = auth == with_nul;
    } else if (auth == std::string(1, '\0')) {
      // A lone zero byte is how a client without TLS states an empty password; inside TLS the same
      // byte is compared with with_nul above.
      path = "sha256-empty";
      granted = account.password.empty();
    } else {
      auto got = rsa(auth, 0x01, "sha256");
      if (!got) return Note("bad answer");
      auto [how, clear] = *got;
      path = how;
      granted = clear == with_nul;
    }
  }
  if (!granted) return refuse(path);

  // The session goes on at the upstream server, logged in natively with the
  // client's flags and character set.
  const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(options_.upstream_port));
  // The second Session numbers the upstream's packets on its own, apart from the client's.
  Session upstream(up, false);
  bool up_ok = ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::optional<std::string> up_greeting = up_ok ? upstream.Read() : std::nullopt;
  if (up_greeting) {
    auto [hs, err] = protocol::ParseHandshake(*up_greeting);
    // TLS and the length-encoded answer are masked out because the login built here uses neither.
    // The client's other flags are mostly kept, so the upstream replies in the form the client
    // agreed to.
    std::string login = Le((flags & ~(kSsl | kLenencAuth | 0x100000u)) | 0x80000 | 0x8000, 4) +
                        Le(0, 4) + std::string(1, static_cast<char>(charset)) +
                        std::string(23, '\0') + options_.upstream_user;
    login.push_back('\0');
    const std::string answer = NativePasswordAnswer(options_.upstream_password, hs.scramble);
    login.push_back(static_cast<char>(answer.size()));
    login += answer;
    if (flags & kConnectWithDb) login += database + std::string(1, '\0');
    login += "mysql_native_password";
    login.push_back('\0');
    std::optional<std::string> up_answer =
        !err && upstream.Write(login) ? upstream.Read() : std::nullopt;
    up_ok = up_answer && !up_answer->empty() && (*up_answer)[0] == '\0';
    if (!up_ok && up_answer && !up_answer->empty()) {
      s.Write(*up_answer);  // the upstream's refusal, as it stands
      ::close(up);
      return Note(path + " upstream failed");
    }
  }
  if (!up_ok || !up_greeting) {
    ::close(up);
    s.Write(ErrPacket(2013, "upstream server not reached"));
    return Note(path + " upstream failed");
  }
  Note(path);
  // Idle sessions stay: only the login had a time limit.
  timeval forever{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
  setsockopt(up, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
  // Numbering starts again at zero with the next command on both connections, so from here on
  // bytes can pass unchanged.
  if (!s.Write(OkPacket())) {
    ::close(up);
    return;
  }
  {
    // Registered so that the destructor can also wake a worker through its upstream socket.
    std::lock_guard lock(mu_);
    live_fds_.insert(up);
  }
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    // With decrypted bytes waiting, poll is skipped, as it could block although there is data to
    // pass on. The revents fields are then still zero, so just the client's side is served in that
    // round.
    if (!s.Pending() && ::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (s.Pending() || p[0].revents) {
      const ssize_t n = s.Some(buf, sizeof buf);
      if (n <= 0 || !WriteAll(up, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    if (p[1].revents) {
      const ssize_t n = ::recv(up, buf, sizeof buf, 0);
      if (n <= 0 || !s.Send(std::string_view(buf, static_cast<size_t>(n)))) break;
    }
  }
  {
    // Taken out of the set before the close, so the destructor cannot shut down a reused number.
    std::lock_guard lock(mu_);
    live_fds_.erase(up);
  }
  ::close(up);
}

}  // namespace db::testing
