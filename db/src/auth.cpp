/*
 * Computes the client's answers to the login challenges of several MySQL authentication methods,
 * each from a password and the server's nonce. The two SHA-based methods share ScrambledDigest and
 * differ in digest and hashing order; the pre-4.1 method has its own 32-bit hash and number
 * generator; the Ed25519 functions both start from DeriveEd25519, so the public key and the
 * signatures rest on the same secret. Nothing is kept between calls except the result of
 * initialising libsodium.
 */
#include "auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace db {
namespace {

// The digest `md` of a || b.
void DigestOf(const EVP_MD* md, std::string_view a, std::string_view b, unsigned char* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
}

// The scramble of the native and caching_sha2 methods with the digest H:
// H(password) XOR H(x || y), where x and y are the nonce and H(H(password)),
// in the order of the method.
std::string ScrambledDigest(const EVP_MD* md, std::string_view password, std::string_view nonce,
                            bool nonce_first) {
  const auto size = static_cast<size_t>(EVP_MD_get_size(md));
  unsigned char stage1[EVP_MAX_MD_SIZE], stage2[EVP_MAX_MD_SIZE], mix[EVP_MAX_MD_SIZE];
  DigestOf(md, password, {}, stage1);
  const std::string_view hashed1(reinterpret_cast<const char*>(stage1), size);
  DigestOf(md, hashed1, {}, stage2);
  const std::string_view hashed2(reinterpret_cast<const char*>(stage2), size);
  // The order is part of each method: with the two inputs swapped the digest has the right length
  // but the server refuses the answer.
  if (nonce_first) {
    DigestOf(md, nonce, hashed2, mix);
  } else {
    DigestOf(md, hashed2, nonce, mix);
  }
  // The server keeps H(H(password)), so it can compute mix itself, XOR it out of the answer to get
  // H(password), hash that once more and compare.
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(mix[i] ^ stage1[i]);
  // H(password) is enough to answer any nonce without the password, so it is wiped like the
  // password, by a call the compiler may not drop.
  OPENSSL_cleanse(stage1, sizeof stage1);
  OPENSSL_cleanse(stage2, sizeof stage2);
  OPENSSL_cleanse(mix, sizeof mix);
  return out;
}

struct OldHash {
  uint32_t nr;
  uint32_t nr2;
};

// Relies on unsigned arithmetic wrapping modulo 2^32. Spaces and tabs are skipped, so "a b" and
// "ab" hash alike; an empty string gives the starting values.
OldHash OldHashOf(std::string_view s) {
  uint32_t nr = 1345345333, add = 7, nr2 = 0x12345671;
  for (char ch : s) {
    if (ch == ' ' || ch == '\t') continue;
    // Through uint8_t, so that byte 0xE9 counts as 233 also where char is signed.
    uint32_t c = static_cast<uint8_t>(ch);
    nr ^= (((nr & 63) + add) * c) + (nr << 8);
    nr2 += (nr2 << 8) ^ nr;
    add += c;
  }
  return {nr & 0x7FFFFFFF, nr2 & 0x7FFFFFFF};
}

std::string_view View32(const unsigned char* s) { return {reinterpret_cast<const char*>(s), 32}; }

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The static makes initialisation run once, even with several threads, and a failure is
// remembered. sodium_init gives 1 when the library was already initialised, hence >= 0.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// What the password's SHA-512 gives: the secret scalar a (clamped, reduced
// modulo the group order), the prefix for the nonce and the public point A.
struct Ed25519Secret {
  unsigned char a[32];
  unsigned char prefix[32];
  unsigned char point[32];

  Ed25519Secret() = default;
  Ed25519Secret(const Ed25519Secret&) = delete;
  Ed25519Secret& operator=(const Ed25519Secret&) = delete;
  // Wipes the secret on every way out of the functions that hold one; copying is deleted so that
  // no second copy escapes this.
  ~Ed25519Secret() { sodium_memzero(this, sizeof *this); }
};

bool DeriveEd25519(std::string_view password, Ed25519Secret& s) {
  if (!SodiumReady()) return false;
  unsigned char h[64];
  crypto_hash_sha512(h, Bytes(password), password.size());
  // Clamping: the low three bits are cleared, making the scalar a multiple of 8, then bit 255 is
  // cleared and bit 254 set. A last byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  // The reduction reads 64 bytes little-endian, so the 32-byte scalar is extended with zeros,
  // which leaves its value unchanged.
  unsigned char wide[64] = {};
  std::memcpy(wide, h, 32);
  crypto_core_ed25519_scalar_reduce(s.a, wide);
  std::memcpy(s.prefix, h + 32, 32);
  sodium_memzero(h, sizeof h);
  sodium_memzero(wide, sizeof wide);
  // The noclamp variant, because s.a is already clamped and then reduced; clamping again would
  // give a point that does not match the scalar used in signing.
  return crypto_scalarmult_ed25519_base_noclamp(s.point, s.a) == 0;
}

// SHA512(a || b || c) reduced modulo the group order.
void HashToScalar(std::string_view a, std::string_view b, std::string_view c,
                  unsigned char out[32]) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, Bytes(a), a.size());
  crypto_hash_sha512_update(&st, Bytes(b), b.size());
  crypto_hash_sha512_update(&st, Bytes(c), c.size());
  unsigned char h[64];
  crypto_hash_sha512_final(&st, h);
  crypto_core_ed25519_scalar_reduce(out, h);
  sodium_memzero(h, sizeof h);
  sodium_memzero(&st, sizeof st);
}

}  // namespace

void Wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

std::string CachingSha2Answer(std::string_view password, std::string_view nonce) {
  if (password.empty()) return {};
  return ScrambledDigest(EVP_sha256(), password, nonce, false);
}

// An empty password is signed like any other here, while the other methods answer it with an empty
// string.
std::string Ed25519Answer(std::string_view password, std::string_view nonce) {
  Ed25519Secret s;
  if (!DeriveEd25519(password, s)) return {};
  unsigned char r[32], big_r[32], k[32], ka[32], big_s[32];
  // r comes from the secret prefix and the nonce, not from a random source, so the same password
  // and nonce give the same signature.
  HashToScalar(View32(s.prefix), nonce, {}, r);
  if (crypto_scalarmult_ed25519_base_noclamp(big_r, r) != 0) {
    sodium_memzero(r, sizeof r);
    return {};
  }
  // S = r + k·a modulo the group order, with k = SHA512(R || A || nonce). The server checks S·B =
  // R + k·A, so R, A and the nonce must be hashed in this order.
  HashToScalar(View32(big_r), View32(s.point), nonce, k);
  crypto_core_ed25519_scalar_mul(ka, k, s.a);
  crypto_core_ed25519_scalar_add(big_s, r, ka);
  std::string out;
  out.append(View32(big_r)).append(View32(big_s));
  // S is sent, so whoever learns r or k·a could work out the secret scalar a from it.
  sodium_memzero(r, sizeof r);
  sodium_memzero(ka, sizeof ka);
  return out;
}

std::string Ed25519PublicKey(std::string_view password) {
  Ed25519Secret s;
  if (!DeriveEd25519(password, s)) return {};
  return std::string(View32(s.point));
}

std::string NativePasswordAnswer(std::string_view password, std::string_view scramble) {
  if (password.empty()) return {};
  return ScrambledDigest(EVP_sha1(), password, scramble, true);
}

std::string OldPasswordAnswer(std::string_view password, std::string_view scramble) {
  if (password.empty()) return {};
  scramble = scramble.substr(0, 8);
  OldHash hp = OldHashOf(password);
  OldHash hm = OldHashOf(scramble);
  const uint64_t max = 0x3FFFFFFF;
  uint64_t seed1 = (hp.nr ^ hm.nr) % max;
  uint64_t seed2 = (hp.nr2 ^ hm.nr2) % max;
  // The second seed uses the first one's new value, so the order counts: seeds 1 and 2 become 5
  // and then 5 + 2 + 33 = 40. The result is at least 0 and below 1.
  auto rnd = [&] {
    seed1 = (seed1 * 3 + seed2) % max;
    seed2 = (seed1 + seed2 + 33) % max;
    return static_cast<double>(seed1) / static_cast<double>(max);
  };
  std::string out(8, '\0');
  // Each byte is 64 to 94, and the ninth draw then changes only its low five bits, so no byte
  // becomes zero and the terminator stays unambiguous. A draw of 0.5 gives 15 + 64 = 79; with
  // extra 3 it ends as 76.
  for (char& c : out) c = static_cast<char>(std::floor(rnd() * 31) + 64);
  auto extra = static_cast<char>(std::floor(rnd() * 31));
  for (char& c : out) c ^= extra;
  return out;
}

}  // namespace db
