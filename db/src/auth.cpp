/*
 * Computes the client's replies to a password challenge, so that the password itself need not be
 * sent. The native method chains SHA-1 digests and masks the first with the last. The old method
 * hashes password and scramble separately, and the two hashes together seed a small number
 * generator that yields the reply.
 */
#include "auth.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <cstdint>

namespace db {
namespace {

using Sha1 = unsigned char[20];

void Sha1Of(std::string_view a, std::string_view b, Sha1 out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
}

std::string_view View(const Sha1 s) { return {reinterpret_cast<const char*>(s), 20}; }

struct OldHash {
  uint32_t nr;
  uint32_t nr2;
};

OldHash OldHashOf(std::string_view s) {
  uint32_t nr = 1345345333, add = 7, nr2 = 0x12345671;
  for (char ch : s) {
    // Blanks count for nothing: "a b" hashes as "ab".
    if (ch == ' ' || ch == '\t') continue;
    uint32_t c = static_cast<uint8_t>(ch);
    nr ^= (((nr & 63) + add) * c) + (nr << 8);
    nr2 += (nr2 << 8) ^ nr;
    add += c;
  }
  return {nr & 0x7FFFFFFF, nr2 & 0x7FFFFFFF};
}

}  // namespace

std::string NativePasswordAnswer(std::string_view password, std::string_view scramble) {
  if (password.empty()) return {};
  Sha1 stage1, stage2, mix;
  Sha1Of(password, {}, stage1);
  // A server that keeps stage2 can recompute mix, undo the XOR to get stage1 and check that its
  // hash is stage2.
  Sha1Of(View(stage1), {}, stage2);
  Sha1Of(scramble, View(stage2), mix);
  std::string out(20, '\0');
  for (int i = 0; i < 20; ++i) out[i] = static_cast<char>(mix[i] ^ stage1[i]);
  return out;
}

std::string OldPasswordAnswer(std::string_view password, std::string_view scramble) {
  if (password.empty()) return {};
  scramble = scramble.substr(0, 8);
  OldHash hp = OldHashOf(password);
  OldHash hm = OldHashOf(scramble);
  const uint64_t max = 0x3FFFFFFF;
  uint64_t seed1 = (hp.nr ^ hm.nr) % max;
  uint64_t seed2 = (hp.nr2 ^ hm.nr2) % max;
  auto rnd = [&] {
    seed1 = (seed1 * 3 + seed2) % max;
    seed2 = (seed1 + seed2 + 33) % max;
    return static_cast<double>(seed1) / static_cast<double>(max);
  };
  std::string out(8, '\0');
  // rnd stays below 1, so each byte is 64 to 94. The XOR with extra, at most 30, changes only the
  // low five bits, so the reply stays within 64 to 95 and holds no zero byte.
  for (char& c : out) c = static_cast<char>(std::floor(rnd() * 31) + 64);
  auto extra = static_cast<char>(std::floor(rnd() * 31));
  for (char& c : out) c ^= extra;
  return out;
}

}  // namespace db
