// The little HTTP that the metrics endpoint speaks: where it listens, and what
// it answers to the bytes a scraper has sent. Nothing here touches a socket.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace metrics {

// A request head longer than this is answered 431 and its connection closed.
inline constexpr size_t kMaxRequestHead = 8192;

struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Reads "A.B.C.D:PORT" or "[IPV6]:PORT" (numeric only, so that starting never
// waits on a name service; PORT 1 to 65535). false with *err saying what is wrong.
bool ParseListenAddress(std::string_view text, ListenAddress* out, std::string* err);

enum class Route {
  kWait,        // the head has not ended yet
  kMetrics,     // GET /metrics (any query string): 200 with the exposition
  kBadRequest,  // 400: no HTTP/1.x request line
  kNotFound,    // 404: another path
  kBadMethod,   // 405: /metrics with a method other than GET
  kTooLarge,    // 431: kMaxRequestHead bytes and the head has not ended
};

// What the request whose first bytes are `received` gets. Only the request
// line is looked at; headers are skipped, a body is never read.
Route RouteRequest(std::string_view received);

// The whole answer for a route other than kWait: status line, headers
// (Content-Length, Connection: close) and `body` for kMetrics, a short text
// otherwise.
std::string Answer(Route route, std::string_view body);

// The HTTP status of a route's answer.
int StatusOf(Route route);

}  // namespace metrics
