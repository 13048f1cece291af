/*
 * Turns PEM text into an RSA public key and encrypts passwords with it through OpenSSL. FromFile
 * only collects bytes and hands them to FromPem, which decides what is a usable key, so both
 * sources obey the same limits. Encrypt works with a key that passed those checks and refuses an
 * empty ServerKey. After parsing and after encrypting, the thread's OpenSSL error queue is
 * emptied, because SSL_get_error on the same thread would take leftover entries for a failure of
 * the TLS session.
 */
#include "server_key.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "auth.hpp"

namespace db {

void ServerKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

std::pair<ServerKey, Error> ServerKey::FromPem(std::string_view pem, const std::string& origin) {
  if (pem.size() > kMaxPemSize) {
    return {ServerKey(), Error(origin + " is larger than " + std::to_string(kMaxPemSize) +
                               " bytes: no RSA public key is that large")};
  }
  // The size check above keeps this cast within int. The BIO reads `pem` in place, so the text
  // must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return {ServerKey(), Error(origin + ": out of memory")};
  EVP_PKEY* raw = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  // Takes ownership before the checks, so that each return below frees the parsed key.
  ServerKey key;
  key.key_.reset(raw);
  if (!raw || EVP_PKEY_get_base_id(raw) != EVP_PKEY_RSA) {
    return {ServerKey(), Error(origin + " is not an RSA public key in PEM form")};
  }
  const int bits = EVP_PKEY_get_bits(raw);
  if (bits < kMinBits || bits > kMaxBits) {
    return {ServerKey(),
            Error(origin + " has " + std::to_string(bits) + " bits; from " +
                  std::to_string(kMinBits) + " to " + std::to_string(kMaxBits) + " are accepted")};
  }
  return {std::move(key), Error()};
}

std::pair<ServerKey, Error> ServerKey::FromFile(const std::string& path) {
  const std::string origin = "serverPubKey file '" + path + "'";
  // Not blocking: a FIFO put in the key's place must not hold the connection.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {ServerKey(), Error(origin + ": " + std::strerror(errno))};
  struct stat st;
  std::string pem;
  Error err;
  // Examines the open descriptor, not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    err = Error(origin + ": " + std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    err = Error(origin + " is not a regular file");
  } else if (st.st_size > static_cast<off_t>(kMaxPemSize)) {
    err = Error(origin + " is larger than " + std::to_string(kMaxPemSize) +
                " bytes: no RSA public key is that large");
  } else {
    // One more byte than allowed tells a file that grew since fstat.
    pem.resize(kMaxPemSize + 1);
    size_t got = 0;
    while (got < pem.size()) {
      const ssize_t n = read(fd, pem.data() + got, pem.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = Error(origin + ": " + std::strerror(errno));
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    pem.resize(got);
  }
  close(fd);
  if (err) return {ServerKey(), err};
  // A file that filled the buffer arrives here with 16385 bytes and fails FromPem's size check.
  return FromPem(pem, origin);
}

std::pair<std::string, Error> ServerKey::Encrypt(std::string_view password,
                                                 std::string_view nonce) const {
  // An empty nonce would make the modulo below divide by zero.
  if (!key_ || nonce.empty())
    return {{}, Error("no server public key to encrypt the password with")};
  std::string clear(password);
  clear.push_back('\0');
  // The zero byte is masked too: with a 20-byte nonce, byte 20 of the text meets nonce[0] again.
  for (size_t i = 0; i < clear.size(); ++i) clear[i] ^= nonce[i % nonce.size()];
  const int bits = EVP_PKEY_get_bits(key_.get());
  const auto size = static_cast<size_t>(EVP_PKEY_get_size(key_.get()));
  // OAEP with SHA-1 takes up to the modulus's size less two digests and two bytes.
  if (clear.size() + 2 * 20 + 2 > size) {
    // A 2048-bit key gives 256 bytes, of which 214 are usable: a password of at most 213 bytes and
    // its zero byte. The masked copy is wiped on this path as well, since the nonce undoes the
    // XOR.
    Wipe(clear);
    return {{},
            Error("the password is too long for the server's " + std::to_string(bits) +
                  "-bit public key")};
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
  std::string out(size, '\0');
  size_t out_len = out.size();
  // The chain stops at the first failure, a null context included; the result is kept so that the
  // clean-up below runs either way.
  const bool ok =
      ctx && EVP_PKEY_encrypt_init(ctx) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
      EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &out_len,
                       reinterpret_cast<const unsigned char*>(clear.data()), clear.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  Wipe(clear);
  // A key that cannot encrypt what fits in it: its exponent, say, which the
  // library refuses when it is too large for a modulus of this size.
  if (!ok) {
    return {{},
            Error("the server's " + std::to_string(bits) +
                  "-bit public key cannot be used for encryption")};
  }
  out.resize(out_len);
  return {std::move(out), Error()};
}

}  // namespace db
