// Answers to the server's authentication challenge.
#pragma once

#include <string>
#include <string_view>

namespace db {

// mysql_native_password: SHA1(password) XOR SHA1(scramble + SHA1(SHA1(password))),
// 20 bytes; empty for an empty password.
std::string NativePasswordAnswer(std::string_view password, std::string_view scramble);

// The pre-4.1 method over the first 8 bytes of the scramble: 8 bytes, empty for
// an empty password. The caller sends the terminating zero byte.
std::string OldPasswordAnswer(std::string_view password, std::string_view scramble);

// caching_sha2_password's first answer: SHA256(password) XOR
// SHA256(SHA256(SHA256(password)) + nonce), 32 bytes; empty for an empty password.
std::string CachingSha2Answer(std::string_view password, std::string_view nonce);

// client_ed25519: the 64-byte signature R || S of `nonce` whose secret scalar
// and prefix come from SHA512(password), made with libsodium's scalar and point
// operations. Empty when the library cannot be initialised.
std::string Ed25519Answer(std::string_view password, std::string_view nonce);

// The 32-byte public point A = a·B that a server keeps for `password`
// (base64 of it, without padding, is what the server's ed25519_password() shows).
std::string Ed25519PublicKey(std::string_view password);

// Overwrites the bytes of `secret` in a way the compiler keeps, then empties it.
void Wipe(std::string& secret);

}  // namespace db
