/*
 * Turns configuration text into an address to bind, a scraper's bytes into a route, and a route
 * into a complete HTTP answer. The endpoint calls RouteRequest on its whole buffer after each
 * piece it receives, for as long as the result is kWait; any other route goes to StatusOf for the
 * counters and to Answer for the bytes to send. No state is kept between calls, so each one scans
 * the buffer from its start.
 */
#include "metrics_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace metrics {
namespace {

// The limit of five digits keeps value at 99999 or less, so the sum cannot overflow before the
// range check. "65536" passes the length test and fails the range, while "00080" is taken as 80.
bool ParsePort(std::string_view text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool IsTokenChar(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

}  // namespace

bool ParseListenAddress(std::string_view text, ListenAddress* out, std::string* err) {
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The length test comes before the index, so "[::1]" is refused without reading past its end.
    // For "[::1]:9100" close is 4, which makes the host "::1" and the port text "9100".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *err = "expected [IPV6]:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // The last colon splits the text, so an unbracketed "::1:9100" gives the host "::1", which
    // then fails as IPv4 with the hint about brackets.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      *err = "expected HOST:PORT";
      return false;
    }
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  uint16_t port = 0;
  if (!ParsePort(port_text, &port)) {
    *err = "the port is not a number from 1 to 65535";
    return false;
  }
  // inet_pton needs a terminated string, which a view into the text is not.
  const std::string host_text(host);
  *out = ListenAddress{};
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out->addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host_text.c_str(), &a->sin6_addr) != 1) {
      *err = "not a numeric IPv6 address";
      return false;
    }
    out->len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&out->addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, host_text.c_str(), &a->sin_addr) != 1) {
      *err = "not a numeric IPv4 address (an IPv6 one goes in brackets)";
      return false;
    }
    out->len = sizeof *a;
  }
  return true;
}

Route RouteRequest(std::string_view received) {
  // Clients may end lines with a bare LF; either ending closes the head.
  const bool ended = received.find("\r\n\r\n") != std::string_view::npos ||
                     received.find("\n\n") != std::string_view::npos;
  // An ended head is accepted even at exactly kMaxRequestHead bytes. The endpoint never stores
  // more than that, so the comparison must include equality or a full buffer would wait forever.
  if (!ended) return received.size() >= kMaxRequestHead ? Route::kTooLarge : Route::kWait;
  std::string_view line = received.substr(0, received.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t sp1 = line.find(' ');
  // Without a first space, npos is passed on, because npos + 1 would wrap to 0 and search from the
  // start. "GET /metrics HTTP/1.1" gives 3 and 12.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos) return Route::kBadRequest;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  for (const char ch : method) {
    if (!IsTokenChar(ch)) return Route::kBadRequest;
  }
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' ||
      version[7] > '9' || target.empty() || target.find(' ') != std::string_view::npos)
    return Route::kBadRequest;
  // Without a "?" the whole target is compared. The path is judged before the method, so POST to
  // another path gets 404, not 405.
  if (target.substr(0, target.find('?')) != "/metrics") return Route::kNotFound;
  return method == "GET" ? Route::kMetrics : Route::kBadMethod;
}

int StatusOf(Route route) {
  switch (route) {
    case Route::kMetrics: return 200;
    case Route::kNotFound: return 404;
    case Route::kBadMethod: return 405;
    case Route::kTooLarge: return 431;
    case Route::kWait:
    case Route::kBadRequest: break;
  }
  return 400;
}

std::string Answer(Route route, std::string_view body) {
  const char* reason = "Bad Request";
  const char* extra = "";
  const char* type = "text/plain; charset=utf-8";
  switch (route) {
    case Route::kMetrics:
      reason = "OK";
      type = "text/plain; version=0.0.4; charset=utf-8";
      break;
    case Route::kNotFound:
      reason = "Not Found";
      body = "only /metrics is served here\n";
      break;
    case Route::kBadMethod:
      reason = "Method Not Allowed";
      extra = "Allow: GET\r\n";
      body = "only GET is answered\n";
      break;
    case Route::kTooLarge:
      reason = "Request Header Fields Too Large";
      body = "request head too large\n";
      break;
    case Route::kWait:
    case Route::kBadRequest: body = "not an HTTP/1.x request\n"; break;
  }
  // Content-Length is computed after the switch, since every route but kMetrics has replaced the
  // caller's body by then.
  std::string out = "HTTP/1.1 " + std::to_string(StatusOf(route)) + " " + reason +
                    "\r\nContent-Type: " + type + "\r\n" + extra +
                    "Content-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n";
  out.append(body);
  return out;
}

}  // namespace metrics
