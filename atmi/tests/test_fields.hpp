// Identifiers of the fields in atmitest.fd (type code in bits 25..31, field
// number below), written out so the tests do not depend on the table loading.
#pragma once

namespace atmitest {

constexpr int Fid(int type, int number) { return (type << 25) | number; }

constexpr int F_TAG = 0x0A0007D1;
constexpr int F_TEMP = 0x080007D2;
constexpr int T_NAME = Fid(5, 3001);
constexpr int T_FNAME = Fid(5, 3002);
constexpr int T_CLTID = Fid(5, 3003);
constexpr int T_FLAGS = Fid(1, 3004);
constexpr int T_APPKEY = Fid(1, 3005);
constexpr int T_FUNC = Fid(5, 3006);
constexpr int T_CLEN = Fid(1, 3007);
constexpr int T_BIG = Fid(6, 3008);
constexpr int T_SHORT = Fid(0, 3010);
constexpr int T_LONG = Fid(1, 3011);
constexpr int T_CHAR = Fid(2, 3012);
constexpr int T_FLOAT = Fid(3, 3013);
constexpr int T_DOUBLE = Fid(4, 3014);
constexpr int T_STRING = Fid(5, 3015);
constexpr int T_CARRAY = Fid(6, 3016);

}  // namespace atmitest
