// atmisrv.hpp: the middleware's counters of this server.
#include <algorithm>

#include "atmi/atmisrv.hpp"

namespace atmi {

std::pair<ServerStats, ATMIError> TpExtStats() {
  ServerStats stats;
  // Services may be advertised between the two calls only on this thread,
  // which is busy here: the second call sees the count the first one gave.
  int n = tpext_stats(&stats.server, nullptr, 0);
  if (n < 0) return {ServerStats{}, NewAtmiError()};
  stats.services.resize(static_cast<size_t>(n));
  n = tpext_stats(&stats.server, stats.services.data(), n);
  if (n < 0) return {ServerStats{}, NewAtmiError()};
  stats.services.resize(std::min(stats.services.size(), static_cast<size_t>(n)));
  return {std::move(stats), ATMIError()};
}

}  // namespace atmi
