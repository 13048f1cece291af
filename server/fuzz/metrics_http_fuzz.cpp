// Bytes that any peer able to reach the metrics address may send, fed to the
// endpoint's request routing as they could arrive (a growing prefix, up to the
// head limit), and the same bytes read as a listen address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics_http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte splits the rest into the pieces a slow peer sends.
  const size_t step = size > 0 ? 1 + data[0] % 64 : 1;
  for (size_t n = 0; n <= size; n += step) {
    const std::string_view received = bytes.substr(0, n).substr(0, metrics::kMaxRequestHead);
    const metrics::Route route = metrics::RouteRequest(received);
    if (route != metrics::Route::kWait) {
      const std::string answer = metrics::Answer(route, received);
      if (answer.compare(0, 9, "HTTP/1.1 ") != 0) __builtin_trap();
      break;
    }
  }
  metrics::ListenAddress at;
  std::string err;
  (void)metrics::ParseListenAddress(bytes, &at, &err);
  return 0;
}
