#include "server_refusals.hpp"

#include <string>

namespace db {

int ServerErrorNumber(const Error& err) {
  if (!err) return 0;
  const std::string& m = err.message();
  // The shape protocol::ServerError gives it: "Error " digits ": ".
  constexpr size_t kPrefix = 6;
  if (m.compare(0, kPrefix, "Error ") != 0) return 0;
  int number = 0;
  size_t at = kPrefix;
  for (; at < m.size() && at < kPrefix + 5 && m[at] >= '0' && m[at] <= '9'; ++at) {
    number = number * 10 + (m[at] - '0');
  }
  if (at == kPrefix || m.compare(at, 2, ": ") != 0) return 0;
  return number;
}

bool RefusesAllWork(const Error& err) {
  switch (ServerErrorNumber(err)) {
    case 1047:  // ER_UNKNOWN_COM_ERROR: a cluster node not ready for application use
    case 1053:  // ER_SERVER_SHUTDOWN
    case 1290:  // ER_OPTION_PREVENTS_STATEMENT: --read-only and the like
    case 1836:  // ER_READ_ONLY_MODE
      return true;
    default: return false;
  }
}

}  // namespace db
