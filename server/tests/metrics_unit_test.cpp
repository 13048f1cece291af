// The metrics endpoint's HTTP and address parsing, and the exposition as
// Prometheus's own checker reads it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "metrics.hpp"
#include "metrics_http.hpp"
#include "testsupport/process.hpp"

namespace {

using metrics::Route;

// A request head ends at a blank line, with bare \n accepted as well as \r\n; until one arrives
// the route is kWait, even for an empty string. The path has to end at a space or a '?', so
// /metrics?name[]=up is served while /metricsx and /metrics/../x are not found. Filler of
// kMaxRequestHead bytes without a blank line must give kTooLarge, not kWait, or a client that
// never ends its head would be waited on as it grows.
TEST(MetricsHttp, RequestsAreRoutedByTheirRequestLine) {
  struct Case {
    std::string request;
    Route route;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", Route::kMetrics},
      {"GET /metrics?name[]=up HTTP/1.0\r\n\r\n", Route::kMetrics},
      {"GET /metrics HTTP/1.1\n\n", Route::kMetrics},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", Route::kWait},
      {"GET /metr", Route::kWait},
      {"", Route::kWait},
      {"GET / HTTP/1.1\r\n\r\n", Route::kNotFound},
      {"GET /metrics/../x HTTP/1.1\r\n\r\n", Route::kNotFound},
      {"GET /metricsx HTTP/1.1\r\n\r\n", Route::kNotFound},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", Route::kBadMethod},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", Route::kBadMethod},
      {"GET /metrics\r\n\r\n", Route::kBadRequest},
      {"GET /metrics HTTP/2.0\r\n\r\n", Route::kBadRequest},
      {"GET  /metrics HTTP/1.1\r\n\r\n", Route::kBadRequest},
      {"G(T /metrics HTTP/1.1\r\n\r\n", Route::kBadRequest},
      {"\r\n\r\n", Route::kBadRequest},
      {std::string(metrics::kMaxRequestHead, 'a'), Route::kTooLarge},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(metrics::kMaxRequestHead, 'a'),
       Route::kTooLarge},
  };
  for (const auto& c : cases) {
    // The message is cut to 60 characters because the oversized cases would otherwise print
    // kMaxRequestHead bytes of filler.
    EXPECT_EQ(metrics::RouteRequest(c.request), c.route) << c.request.substr(0, 60);
  }
}

// kWait has no row, since it stands for a request that is still incomplete and so has no status
// line to check.
TEST(MetricsHttp, AnswersCarryTheirLengthAndClose) {
  struct Case {
    Route route;
    std::string status_line;
  } cases[] = {
      {Route::kMetrics, "HTTP/1.1 200 OK\r\n"},
      {Route::kBadRequest, "HTTP/1.1 400 Bad Request\r\n"},
      {Route::kNotFound, "HTTP/1.1 404 Not Found\r\n"},
      {Route::kBadMethod, "HTTP/1.1 405 Method Not Allowed\r\n"},
      {Route::kTooLarge, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    const std::string answer = metrics::Answer(c.route, "a_metric 1\n");
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line);
    const size_t body_at = answer.find("\r\n\r\n") + 4;
    // The expected length is measured from the answer itself, from just past the blank line, so
    // the check holds for the error routes without knowing what body they carry.
    const std::string length = "Content-Length: " + std::to_string(answer.size() - body_at);
    EXPECT_NE(answer.find(length), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  }
  EXPECT_NE(metrics::Answer(Route::kMetrics, "").find("text/plain; version=0.0.4"),
            std::string::npos);
}

// Accepted ports run from 1 to 65535, tested at both ends. Host names are refused rather than
// resolved, and brackets belong to IPv6 alone: it needs them to set the port apart from its own
// colons, and an IPv4 address inside them is refused.
TEST(MetricsHttp, ListenAddressesAreNumericWithAPort) {
  struct Case {
    std::string text;
    int family;  // 0: refused
    int port;
  } cases[] = {
      {"127.0.0.1:9464", AF_INET, 9464},
      {"0.0.0.0:1", AF_INET, 1},
      {"[::1]:9464", AF_INET6, 9464},
      {"[::]:65535", AF_INET6, 65535},
      {"127.0.0.1:0", 0, 0},
      {"127.0.0.1:65536", 0, 0},
      {"127.0.0.1:94a4", 0, 0},
      {"127.0.0.1:", 0, 0},
      {"127.0.0.1", 0, 0},
      {"localhost:9464", 0, 0},
      {":9464", 0, 0},
      {"::1:9464", 0, 0},
      {"[::1]9464", 0, 0},
      {"[127.0.0.1]:9464", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    metrics::ListenAddress at;
    std::string err;
    const bool ok = metrics::ParseListenAddress(c.text, &at, &err);
    EXPECT_EQ(ok, c.family != 0) << c.text << ": " << err;
    if (!ok) {
      // A refusal has to come with a reason; the address is not examined in that case.
      EXPECT_FALSE(err.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(at.addr.ss_family, c.family) << c.text;
    // The family decides which sockaddr type the storage is read as. The port is stored in network
    // byte order: without ntohs, 9464 (0x24F8) would read as 63524 (0xF824) on a little-endian
    // machine.
    const auto port = c.family == AF_INET
                          ? reinterpret_cast<const sockaddr_in*>(&at.addr)->sin_port
                          : reinterpret_cast<const sockaddr_in6*>(&at.addr)->sin6_port;
    EXPECT_EQ(ntohs(port), c.port) << c.text;
  }
}

// What counts is how the error was built, not its wording. An error made by Server is a refusal
// even when the node says it is not ready (1047), while plain text or a bad connection means that
// no answer came.
TEST(MetricsCounters, FailedInsertsAreToldApartByWhetherTheDatabaseAnswered) {
  struct Case {
    db::Error err;
    metrics::Failure kind;
  } cases[] = {
      {db::Error::Server(1146, "42S02", "Error 1146: Table 'heatrec_test.heatrec' doesn't exist"),
       metrics::Failure::kRefused},
      {db::Error::Server(1047, "08S01",
                         "Error 1047: WSREP has not yet prepared node for application use"),
       metrics::Failure::kRefused},
      {db::Error("dial tcp 127.0.0.1:3306: connect: Connection refused"),
       metrics::Failure::kUnreachable},
      {db::Error("driver: bad connection", db::Error::Kind::kBadConnection),
       metrics::Failure::kUnreachable},
      // Text that looks like the server's answer is not one.
      {db::Error("Error 1146: forged"), metrics::Failure::kUnreachable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metrics::InsertFailure(c.err), c.kind) << c.err.message();
  }
}

TEST(MetricsExposition, PassesPromtoolAndKeepsBucketsCumulative) {
  // The reference leads to counters that Exposition also reads, so values set here persist after
  // this test. The exact numbers below rely on nothing else in the process having counted before.
  metrics::Counters& c = metrics::Count();
  c.calls = 7;
  c.stored = 4;
  metrics::Failed(metrics::Failure::kBadRequest);
  metrics::Failed(metrics::Failure::kUnknown);
  metrics::SettledAs(metrics::Settled::kUnknown);
  // Buckets are cumulative: 0.0001 falls under le 0.0005 (1), 0.0007 brings le 0.001 to 2, and the
  // two 0.003 bring le 0.005 to 4. 42 is above the le 10 bucket, which stays at 4, and shows only
  // in +Inf, which must equal the count of 5.
  for (const double s : {0.0001, 0.0007, 0.003, 0.003, 42.0}) c.insert.Observe(s);
  const std::string text = metrics::Exposition();

  // The newline closing each expected line pins the whole value; without it a wanted 1 would also
  // match 10.
  for (const char* line : {
           "heatrec_calls_total 7\n",
           "heatrec_readings_stored_total 4\n",
           "heatrec_failures_total{kind=\"bad_request\"} 1\n",
           "heatrec_failures_total{kind=\"outcome_unknown\"} 1\n",
           "heatrec_outcomes_unknown_total 1\n",
           "heatrec_settles_total{result=\"unknown\"} 1\n",
           "heatrec_insert_duration_seconds_bucket{le=\"0.0005\"} 1\n",
           "heatrec_insert_duration_seconds_bucket{le=\"0.001\"} 2\n",
           "heatrec_insert_duration_seconds_bucket{le=\"0.005\"} 4\n",
           "heatrec_insert_duration_seconds_bucket{le=\"10\"} 4\n",
           "heatrec_insert_duration_seconds_bucket{le=\"+Inf\"} 5\n",
           "heatrec_insert_duration_seconds_count 5\n",
           "heatrec_offered 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // The exposition goes to promtool on standard input. If promtool cannot be started, exit_status
  // stays -1 and the test fails instead of being skipped.
  const auto r = testsupport::Run({"/usr/bin/promtool", "check", "metrics"}, text);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err << text;
}

}  // namespace
