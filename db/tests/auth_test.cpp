// The password methods that a switch request asks for, against a scripted
// server: what the client sends for caching_sha2_password, sha256_password and
// client_ed25519, checked by independent means (an Ed25519 verification, RSA
// decryption with the private key), and what it makes of bad server input.
#include "auth.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "auth_server.hpp"
#include "connection.hpp"
#include "fake_server.hpp"
#include "log_capture.hpp"
#include "server_key.hpp"

namespace db {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using testing::FakePeer;
using testing::FakeServer;
using testing::OkPacket;

const std::string kPassword = "S3cret-pw";
// Twenty bytes, the nonce length of both SHA-256 methods. It is fixed so that RsaKey::Decrypt can
// remove it again.
const std::string kNonce = "ABCDEFGHIJKLMNOPQRST";
const std::string kEdNonce = "0123456789abcdef0123456789abcdef";

// The plugin name ends in a zero byte, but `data` goes out as given, so a case chooses whether a
// zero follows the nonce. The `s` suffix matters: as a plain literal the zero would add nothing.
std::string Switch(const std::string& plugin, const std::string& data) {
  return "\xFE" + plugin + "\0"s + data;
}

// Owns the key and frees it, so it is handed around by reference; a copy would free the same
// pointer again.
struct RsaKey {
  explicit RsaKey(unsigned bits) : key(EVP_RSA_gen(bits)), pem(testing::PublicKeyPem(key)) {}
  ~RsaKey() { EVP_PKEY_free(key); }
  // The clear text of an OAEP packet, XOR the nonce.
  std::string Decrypt(const std::string& packet) const {
    const std::string clear = testing::DecryptPassword(key, packet, kNonce);
    return clear.empty() ? "(not decryptable)" : clear;
  }
  // Must stay declared before `pem`, whose initializer reads it.
  EVP_PKEY* key;
  std::string pem;
};

// An RSA public key in PEM with a random odd modulus of `modulus_bits` and the
// exponent 65537 (`exponent_bits` 17) or a random odd one of `exponent_bits`.
std::string AnyPublicKeyPem(int modulus_bits, int exponent_bits) {
  BIGNUM* n = BN_new();
  BIGNUM* e = BN_new();
  // Setting the top bit makes the length exact, which the cases at the size limits depend on:
  // 16385 bits must not come out as 16384.
  BN_rand(n, modulus_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  if (exponent_bits == 17) {
    // 65537 is 2^16 + 1, a number of 17 bits, hence the value tested above.
    BN_set_word(e, 65537);
  } else {
    BN_rand(e, exponent_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  }
  // The key is put together from the bare numbers, with no primes behind them; so it has no
  // private half and nothing can decrypt what it encrypts.
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  // Empty when OpenSSL does not build a key from the numbers.
  const std::string pem = key ? testing::PublicKeyPem(key) : "";
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  return pem;
}

// Generated at the first call and then shared by the tests, which saves making a 2048-bit key for
// each exchange.
const RsaKey& Key() {
  static const RsaKey key(2048);
  return key;
}

// A path as a connection string carries it.
std::string Encoded(const std::string& path) {
  std::string out;
  // Just the slash is escaped, so "/tmp/a.pem" becomes "%2Ftmp%2Fa.pem". Paths given here must not
  // hold other characters with a meaning in a connection string.
  for (char c : path) out += c == '/' ? "%2F"s : std::string(1, c);
  return out;
}

struct Step {
  // The payload alone; Play supplies the sequence number.
  std::string send;
  bool reply;  // whether the client answers it
};

struct Exchange {
  Error err;
  std::vector<std::string> sent;  // what the client answered, in order
  std::string log;
};

// Greets, reads the handshake response, then plays the steps; a login that
// ends in OK is followed by the packet limit query.
Exchange Play(const std::vector<Step>& steps, const std::string& params,
              const std::string& password = kPassword) {
  Exchange x;
  // Created before the server and read after its block ends, so it spans the whole exchange.
  testing::LogCapture log;
  {
    // The script writes to `x` and reads `steps` by reference, so the server is kept in a block
    // that ends before `x` is returned.
    FakeServer server([&](FakePeer& peer, int) {
      peer.SendHandshake();
      if (!peer.Read().ok) return;
      // The greeting was packet 0 and the response packet 1. From there a switch goes out as 2,
      // its answer comes as 3 and the next step is 4; a step without an answer moves the number by
      // one.
      uint8_t seq = 2;
      for (const Step& step : steps) {
        peer.Write(seq++, step.send);
        if (!step.reply) continue;
        FakePeer::Packet p = peer.Read();
        // A client that gives up closes the connection, which ends the script; the test then
        // judges by the error and the answers collected so far.
        if (!p.ok) return;
        x.sent.push_back(p.payload);
        seq = p.seq + 1;
      }
      // Without this reply Open could not finish after a granted login, as the client's query
      // would stay unanswered.
      if (!steps.empty() && steps.back().send == OkPacket()) {
        FakePeer::Packet q = peer.Read();
        if (q.ok) peer.WriteResultSet(1, {"1048576"});
      }
    });
    std::string dsn = "u:" + password + "@tcp(" + server.Address() + ")/db";
    if (!params.empty()) dsn += "?" + params;
    auto [settings, perr] = ParseConnectionString(dsn);
    EXPECT_FALSE(perr) << perr.message();
    // Just the error is kept; the connection itself is dropped at the end of the statement.
    x.err = Connection::Open(settings).second;
  }
  x.log = log.text();
  return x;
}

TEST(PasswordMethodsTest, WhatTheClientSends) {
  // caching_sha2_password, fast: the 32-byte scramble, then nothing until OK.
  Exchange fast = Play({{Switch("caching_sha2_password", kNonce + "\0"s), true},
                        {"\x01\x03", false},
                        {OkPacket(), false}},
                       "");
  ASSERT_FALSE(fast.err) << fast.err.message();
  // One packet: neither the fast-success notice nor OK may draw an answer from the client.
  ASSERT_EQ(fast.sent.size(), 1u);
  EXPECT_EQ(fast.sent[0], CachingSha2Answer(kPassword, kNonce));
  EXPECT_EQ(fast.sent[0].size(), 32u);

  // Full authentication over plain TCP with the key file: RSA-OAEP of the
  // password, its zero byte and the nonce XORed in.
  const std::string key_file = ::testing::TempDir() + "/auth-test-key.pem";
  // The temporary stream closes at the end of the statement, so the key is on disk before the
  // client opens the file.
  std::ofstream(key_file) << Key().pem;
  Exchange pinned = Play({{Switch("caching_sha2_password", kNonce + "\0"s), true},
                          {"\x01\x04", true},
                          {OkPacket(), false}},
                         "serverPubKey=" + Encoded(key_file));
  ASSERT_FALSE(pinned.err) << pinned.err.message();
  ASSERT_EQ(pinned.sent.size(), 2u);
  // An RSA packet is as long as the modulus: 2048 bits make 256 bytes, however short the password.
  EXPECT_EQ(pinned.sent[1].size(), 256u);
  EXPECT_EQ(Key().Decrypt(pinned.sent[1]), kPassword + "\0"s);
  // A key taken from a file must not cause the line that a fetched key does.
  EXPECT_EQ(pinned.log, "");

  // The key asked of the server, which the log line says.
  Exchange fetched = Play({{Switch("caching_sha2_password", kNonce), true},
                           {"\x01\x04", true},
                           {"\x01" + Key().pem, true},
                           {OkPacket(), false}},
                          "allowPublicKeyRetrieval=true");
  // This switch request had no zero after the nonce, unlike the ones above. The decryption below
  // comes out right just when the client took the same 20 bytes from both forms.
  ASSERT_FALSE(fetched.err) << fetched.err.message();
  ASSERT_EQ(fetched.sent.size(), 3u);
  EXPECT_EQ(fetched.sent[1], "\x02");
  EXPECT_EQ(Key().Decrypt(fetched.sent[2]), kPassword + "\0"s);
  EXPECT_NE(fetched.log.find("[mysql] "), std::string::npos);
  EXPECT_NE(fetched.log.find("public key was fetched over an unencrypted connection"),
            std::string::npos)
      << fetched.log;

  // sha256_password asks for the key with 0x01.
  Exchange sha256 = Play({{Switch("sha256_password", kNonce + "\0"s), true},
                          {"\x01" + Key().pem, true},
                          {OkPacket(), false}},
                         "allowPublicKeyRetrieval=1");
  ASSERT_FALSE(sha256.err) << sha256.err.message();
  // Two packets where caching_sha2_password needed three: the key request is itself the first
  // answer, with no scramble before it.
  ASSERT_EQ(sha256.sent.size(), 2u);
  EXPECT_EQ(sha256.sent[0], "\x01");
  EXPECT_EQ(Key().Decrypt(sha256.sent[1]), kPassword + "\0"s);

  // Empty passwords: an empty packet and a single zero byte.
  Exchange empty_sha2 =
      Play({{Switch("caching_sha2_password", kNonce + "\0"s), true}, {OkPacket(), false}}, "", "");
  ASSERT_FALSE(empty_sha2.err) << empty_sha2.err.message();
  // The vector holds one empty string: a packet with no payload was sent, which is not the same as
  // sending nothing.
  EXPECT_EQ(empty_sha2.sent, std::vector<std::string>{""});
  Exchange empty_sha256 =
      Play({{Switch("sha256_password", kNonce + "\0"s), true}, {OkPacket(), false}}, "", "");
  ASSERT_FALSE(empty_sha256.err) << empty_sha256.err.message();
  EXPECT_EQ(empty_sha256.sent, std::vector<std::string>{"\0"s});

  // client_ed25519: an Ed25519 signature of the nonce under the public key
  // that the password gives.
  Exchange ed = Play({{Switch("client_ed25519", kEdNonce), true}, {OkPacket(), false}}, "");
  ASSERT_FALSE(ed.err) << ed.err.message();
  ASSERT_EQ(ed.sent.size(), 1u);
  ASSERT_EQ(ed.sent[0].size(), 64u);
  // The public key is derived from the password by the code under test, but the signature is
  // checked by libsodium, so the two have to agree.
  const std::string point = Ed25519PublicKey(kPassword);
  ASSERT_EQ(point.size(), 32u);
  EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(ed.sent[0].data()),
                                        reinterpret_cast<const unsigned char*>(kEdNonce.data()),
                                        kEdNonce.size(),
                                        reinterpret_cast<const unsigned char*>(point.data())),
            0);
}

TEST(PasswordMethodsTest, BadServerInputAndMissingSettings) {
  const std::string sw = Switch("caching_sha2_password", kNonce + "\0"s);
  const std::string sw256 = Switch("sha256_password", kNonce + "\0"s);
  // Half the smallest size the client accepts, which is 1024 bits.
  const RsaKey small(512);
  const std::string needs_key =
      "this user's password must be sent encrypted with the server's RSA public key over this "
      "connection without TLS: name the key's file with 'serverPubKey=PATH' in your DSN, or add "
      "'allowPublicKeyRetrieval=true' to fetch the key from the server, or use 'tls'";
  const std::string dir = ::testing::TempDir() + "/auth-test-files";
  // The result is not looked at, since the directory may remain from an earlier run.
  mkdir(dir.c_str(), 0700);
  const std::string fifo = dir + "/fifo.pem";
  // mkfifo fails on an existing name, so one left from an earlier run is removed first.
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir + "/big.pem";
  // Above the limit of 16384 bytes for a key file.
  std::ofstream(big) << std::string(20000, 'A');
  const std::string not_pem = dir + "/not.pem";
  std::ofstream(not_pem) << "hello";
  const std::string retrieve = "allowPublicKeyRetrieval=true";

  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string params;
    // Compared with the start of the error, so text after it does not matter.
    std::string message;
  };
  // The last step of a case expects no reply, because the client has to give up there. Some
  // numbers are exact: 0xFFFFFF - 1 filler bytes and the leading 0x01 make a payload of 0xFFFFFF,
  // the length that announces a continuation packet. In the refused key request 0x15 0x04 is
  // 0x0415, error 1045. The cases with a second switch turn on the matching setting, which shows
  // that the setting alone does not let the client go on.
  const std::vector<Case> cases = {
      {"truncated more data", {{sw, true}, {"\x01", false}}, "", "malformed packet"},
      {"unexpected byte", {{sw, true}, {"\x01\x07", false}}, "", "malformed packet"},
      {"more data without a method", {{"\x01\x03", false}}, "", "malformed packet"},
      {"short nonce", {{Switch("caching_sha2_password", "abc"), false}}, "", "malformed packet"},
      {"short ed25519 nonce", {{Switch("client_ed25519", "abc"), false}}, "", "malformed packet"},
      {"full without a key", {{sw, true}, {"\x01\x04", false}}, "", needs_key},
      {"sha256 without a key", {{sw256, false}}, "", needs_key},
      {"key no PEM",
       {{sw, true}, {"\x01\x04", true}, {"\x01not a key", false}},
       retrieve,
       "the server's public key is not an RSA public key in PEM form"},
      {"key far too large",
       {{sw, true}, {"\x01\x04", true}, {"\x01" + std::string(1 << 20, 'K'), false}},
       retrieve,
       "the server's public key is larger than 16384 bytes"},
      {"key packet in parts",
       {{sw, true}, {"\x01\x04", true}, {"\x01" + std::string(0xFFFFFF - 1, 'K'), false}},
       retrieve,
       "malformed packet"},
      {"key too small",
       {{sw256, true}, {"\x01" + small.pem, false}},
       retrieve,
       "the server's public key has 512 bits; from 1024 to 16384 are accepted"},
      {"key request refused",
       {{sw, true}, {"\x01\x04", true}, {"\xFF\x15\x04#28000Access denied"s, false}},
       retrieve,
       "Error 1045: Access denied"},
      {"key answer of another kind",
       {{sw256, true}, {"\x02" + Key().pem, false}},
       retrieve,
       "malformed packet"},
      {"switch after a sha2 answer",
       {{sw, true}, {sw, false}},
       "",
       "this authentication plugin is not supported"},
      {"clear text after an ed25519 answer",
       {{Switch("client_ed25519", kEdNonce), true}, {"\xFEmysql_clear_password\0"s, false}},
       "allowCleartextPasswords=1",
       "this user requires clear text authentication."},
      {"old after a sha256 answer",
       {{sw256, true}, {"\x01" + Key().pem, true}, {"\xFE", false}},
       retrieve + "&allowOldPasswords=1",
       "this user requires old password authentication."},
      {"unknown method",
       {{Switch("auth_gssapi_client", "x"), false}},
       "",
       "this authentication plugin is not supported"},
      {"key file missing",
       {{sw, true}, {"\x01\x04", false}},
       "serverPubKey=" + Encoded(dir + "/none.pem"),
       "serverPubKey file '" + dir + "/none.pem': No such file or directory"},
      {"key file a directory",
       {{sw, true}, {"\x01\x04", false}},
       "serverPubKey=" + Encoded(dir),
       "serverPubKey file '" + dir + "' is not a regular file"},
      {"key file a FIFO",
       {{sw, true}, {"\x01\x04", false}},
       "serverPubKey=" + Encoded(fifo),
       "serverPubKey file '" + fifo + "' is not a regular file"},
      {"key file too large",
       {{sw, true}, {"\x01\x04", false}},
       "serverPubKey=" + Encoded(big),
       "serverPubKey file '" + big + "' is larger than 16384 bytes"},
      {"key file no PEM",
       {{sw, true}, {"\x01\x04", false}},
       "serverPubKey=" + Encoded(not_pem),
       "serverPubKey file '" + not_pem + "' is not an RSA public key in PEM form"},
  };
  for (const Case& c : cases) {
    // The limit catches a client that hangs rather than fails, as opening a FIFO for reading does
    // when nobody writes to it.
    const auto start = std::chrono::steady_clock::now();
    Exchange x = Play(c.steps, c.params);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    EXPECT_EQ(x.err.message().substr(0, c.message.size()), c.message) << c.name;
    // Neither the error nor a log line shows the password or what hides it.
    for (const std::string& text : {x.err.message(), x.log}) {
      EXPECT_EQ(text.find(kPassword), std::string::npos) << c.name << ": " << text;
      for (const std::string& answer : x.sent) {
        // Short answers are left out: the one-byte key requests say nothing about the password,
        // and an empty answer would be found in every text.
        if (answer.size() >= 8) {
          EXPECT_EQ(text.find(answer), std::string::npos) << c.name;
        }
      }
    }
  }
}

TEST(PasswordMethodsTest, KeyBoundsAndLongPasswords) {
  // A password the key's modulus cannot hold is refused, not cut.
  auto [key, err] = ServerKey::FromPem(Key().pem, "the server's public key");
  ASSERT_FALSE(err) << err.message();
  // OAEP with SHA-1 takes 2 * 20 + 2 = 42 bytes of the 256, leaving 214. With its zero byte this
  // password needs 201 and fits; the one of 300 below needs 301.
  auto [fits, fits_err] = key.Encrypt(std::string(200, 'p'), kNonce);
  EXPECT_FALSE(fits_err) << fits_err.message();
  // The text is longer than the nonce, so this also checks that both sides repeat the 20 bytes in
  // the same way.
  EXPECT_EQ(Key().Decrypt(fits), std::string(200, 'p') + "\0"s);
  auto [too_long, long_err] = key.Encrypt(std::string(300, 'p'), kNonce);
  EXPECT_EQ(long_err.message(), "the password is too long for the server's 2048-bit public key");
  // On failure the result is empty, so no partly encrypted password can be sent by mistake.
  EXPECT_EQ(too_long, "");

  // Keys a hostile server may send, with a modulus that is no product of
  // primes (encryption does not care) and an exponent of its choosing: each is
  // used, or refused with what is wrong with it, at once.
  const struct {
    // OpenSSL takes moduli up to 16384 bits, requires the exponent to be below the modulus, and
    // limits it to 64 bits once the modulus is over 3072. So 3072 with 3071 still encrypts, the
    // exponent being one bit shorter, while 4096 with 4096 loads but fails at encryption. The last
    // row is one bit over the size limit and is refused on loading.
    int modulus_bits, exponent_bits;
    std::string error;  // empty: encrypts
  } hostile[] = {
      {16384, 17, ""},
      {16384, 16384, "the server's 16384-bit public key cannot be used for encryption"},
      {4096, 4096, "the server's 4096-bit public key cannot be used for encryption"},
      {3072, 3071, ""},
      {16385, 17, "k has 16385 bits; from 1024 to 16384 are accepted"},
  };
  for (const auto& h : hostile) {
    // The exponent and modulus are random and the cases share one loop, so a failure has to say
    // which sizes it came from.
    SCOPED_TRACE(std::to_string(h.modulus_bits) + "-bit modulus, " +
                 std::to_string(h.exponent_bits) + "-bit exponent");
    // The second argument is the name that error messages give the key, hence "k has 16385 bits"
    // in the table.
    auto [k, k_err] = ServerKey::FromPem(AnyPublicKeyPem(h.modulus_bits, h.exponent_bits), "k");
    std::string error = k_err.message();
    if (!k_err) {
      auto [encrypted, e] = k.Encrypt(kPassword, kNonce);
      error = e.message();
      if (!e) {
        // With no private key to decrypt by, the length is what can be checked: 2048 bytes for
        // 16384 bits, 384 for 3072.
        EXPECT_EQ(encrypted.size(), static_cast<size_t>(h.modulus_bits / 8));
      }
    }
    // Holds the error of loading or, if that went well, of encrypting; an empty text means both
    // succeeded.
    EXPECT_EQ(error, h.error);
  }
}

}  // namespace
}  // namespace db
