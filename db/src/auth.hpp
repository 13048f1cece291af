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

}  // namespace db
