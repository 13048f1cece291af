// The counters of heatrecsv and their exposition in the Prometheus text format.
#include "metrics.hpp"

#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "atmi/atmisrv.hpp"

namespace metrics {
namespace {

void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Sample(std::string& out, std::string_view name, std::string_view labels, uint64_t value) {
  char number[32];
  std::snprintf(number, sizeof number, "%" PRIu64, value);
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(number).append("\n");
}

// The shortest decimal text that reads back as the same double, without an
// exponent (bucket bounds read as people write them); the format's own word
// for infinity.
std::string Float(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  char text[400];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(text, end) : "NaN";
}

void Counter(std::string& out, std::string_view name, std::string_view help, uint64_t value) {
  Header(out, name, "counter", help);
  Sample(out, name, "", value);
}

void Labelled(std::string& out, std::string_view name, std::string_view type, std::string_view help,
              std::string_view label,
              std::initializer_list<std::pair<std::string_view, uint64_t>> values) {
  Header(out, name, type, help);
  for (const auto& [value_label, value] : values) {
    Sample(out, name, std::string(label) + "=\"" + std::string(value_label) + "\"", value);
  }
}

void HistogramOf(std::string& out, std::string_view name, std::string_view help,
                 const Histogram& h) {
  Header(out, name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < h.kBounds.size(); ++i) {
    cumulative += h.counts[i];
    Sample(out, bucket, "le=\"" + Float(h.kBounds[i]) + "\"", cumulative);
  }
  Sample(out, bucket, "le=\"+Inf\"", h.count);
  out.append(name).append("_sum ").append(Float(h.sum)).append("\n");
  Sample(out, std::string(name) + "_count", "", h.count);
}

// A label value as the format writes it.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    if (ch == '\\' || ch == '"') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

// The middleware's own view of this server: its connections and the requests
// waiting, and for each service how many servers offer it and what it served.
void MiddlewareView(std::string& out) {
  using namespace std::chrono_literals;
  auto [stats, err] = atmi::TpExtStats();
  if (err) return;
  Header(out, "kvt_connections", "gauge", "Client connections the middleware holds open.");
  Sample(out, "kvt_connections", "", stats.server.connections);
  Header(out, "kvt_requests_waiting", "gauge",
         "Requests received whole and not yet served, as of the last round of the loop.");
  Sample(out, "kvt_requests_waiting", "", stats.server.waiting);
  Counter(out, "kvt_requests_expired_total",
          "Requests past their caller's time limit before they were served, never run.",
          stats.server.expired);
  Counter(out, "kvt_requests_refused_total",
          "Malformed requests and connections of other users, each closed unserved.",
          stats.server.refused);
  if (stats.services.empty()) return;
  struct Family {
    const char* name;
    const char* type;
    const char* help;
    uint64_t (*value)(const KVT_SVCSTATS&, int others);
  };
  static const Family kFamilies[] = {
      {"kvt_service_offered", "gauge", "1 while this server offers the service, else 0.",
       [](const KVT_SVCSTATS& s, int) -> uint64_t { return s.offered ? 1 : 0; }},
      {"kvt_service_servers", "gauge",
       "Servers on this machine that offer the service now, this one included.",
       [](const KVT_SVCSTATS& s, int others) -> uint64_t {
         return static_cast<uint64_t>(others) + (s.offered ? 1 : 0);
       }},
      {"kvt_service_calls_total", "counter", "Requests this server ran through the service.",
       [](const KVT_SVCSTATS& s, int) -> uint64_t { return s.calls; }},
      {"kvt_service_failed_total", "counter", "Of those, the ones the service answered TPFAIL.",
       [](const KVT_SVCSTATS& s, int) -> uint64_t { return s.failed; }},
      {"kvt_service_errors_total", "counter",
       "Of those, the ones that ended without a valid tpreturn (TPESVCERR).",
       [](const KVT_SVCSTATS& s, int) -> uint64_t { return s.errors; }},
      {"kvt_service_passed_on_total", "counter",
       "Requests that arrived after the service was withdrawn here; their callers sent them "
       "to another server.",
       [](const KVT_SVCSTATS& s, int) -> uint64_t { return s.passed_on; }},
  };
  // Counting the other servers probes their sockets: done at most once a
  // second, however often the endpoint is asked.
  static std::chrono::steady_clock::time_point counted_at{};
  static std::vector<std::pair<std::string, int>> counted;
  const auto now = std::chrono::steady_clock::now();
  if (counted_at == std::chrono::steady_clock::time_point{} || now - counted_at >= 1s) {
    counted.clear();
    for (const KVT_SVCSTATS& s : stats.services) {
      auto [n, count_err] = atmi::TpOtherServers(s.name);
      counted.emplace_back(s.name, count_err ? 0 : n);
    }
    counted_at = now;
  }
  std::vector<int> others;
  for (const KVT_SVCSTATS& s : stats.services) {
    int n = 0;
    for (const auto& [name, count] : counted) {
      if (name == s.name) n = count;
    }
    others.push_back(n);
  }
  for (const Family& f : kFamilies) {
    Header(out, f.name, f.type, f.help);
    for (size_t i = 0; i < stats.services.size(); ++i) {
      const KVT_SVCSTATS& s = stats.services[i];
      Sample(out, f.name, "service=\"" + LabelValue(s.name) + "\"", f.value(s, others[i]));
    }
  }
}

}  // namespace

Failure InsertFailure(const db::Error& err) {
  return err.server_errno() != 0 ? Failure::kRefused : Failure::kUnreachable;
}

void Histogram::Observe(double seconds) {
  for (size_t i = 0; i < kBounds.size(); ++i) {
    if (seconds <= kBounds[i]) {
      ++counts[i];
      break;
    }
  }
  ++count;
  sum += seconds;
}

Counters& Count() {
  static Counters counters;
  return counters;
}

std::string Exposition() {
  const Counters& c = Count();
  const auto fail = [&c](Failure f) { return c.failures[static_cast<size_t>(f)]; };
  const auto settled = [&c](Settled s) { return c.settles[static_cast<size_t>(s)]; };
  std::string out;
  out.reserve(4096);
  Counter(out, "heatrec_calls_total", "Calls of HEATREC received.", c.calls);
  Counter(out, "heatrec_readings_stored_total",
          "Calls answered with success: the reading is stored.", c.stored);
  Labelled(out, "heatrec_failures_total", "counter",
           "Calls answered with failure, by why: bad_request (F_TAG or F_TEMP missing), "
           "refused (the database answered with an error), unreachable (no connection "
           "carried the insert), lost_not_stored (answer lost, no row found), "
           "outcome_unknown (answer lost, outcome unknown).",
           "kind",
           {{"bad_request", fail(Failure::kBadRequest)},
            {"refused", fail(Failure::kRefused)},
            {"unreachable", fail(Failure::kUnreachable)},
            {"lost_not_stored", fail(Failure::kNotStoredLost)},
            {"outcome_unknown", fail(Failure::kUnknown)}});
  Counter(out, "heatrec_outcomes_unknown_total",
          "Readings whose insert lost its answer and could not be settled: "
          "reconcile them by hand.",
          fail(Failure::kUnknown));
  Labelled(out, "heatrec_settles_total", "counter",
           "Inserts whose answer was lost, settled before the reply, by what they came to.",
           "result",
           {{"stored", settled(Settled::kStored)},
            {"absent", settled(Settled::kAbsent)},
            {"unknown", settled(Settled::kUnknown)}});
  Counter(out, "heatrec_withdrawals_total",
          "Times HEATREC was withdrawn because the database took no work.", c.withdrawals);
  Counter(out, "heatrec_offers_again_total", "Times HEATREC was offered again after a withdrawal.",
          c.offers_again);
  Header(out, "heatrec_offered", "gauge",
         "1 while this server offers HEATREC, 0 while it has withdrawn it.");
  Sample(out, "heatrec_offered", "", c.withdrawn ? 0 : 1);
  HistogramOf(out, "heatrec_insert_duration_seconds",
              "Round trip of the insert to the database, settling excluded.", c.insert);
  Header(out, "heatrec_metrics_requests_total", "counter",
         "Requests to the metrics endpoint, by the HTTP status of their answer.");
  for (size_t i = 0; i < kAnswerCount; ++i) {
    Sample(out, "heatrec_metrics_requests_total",
           "code=\"" + std::to_string(kAnswerStatus[i]) + "\"", c.answers[i]);
  }
  Labelled(out, "heatrec_metrics_connections_closed_total", "counter",
           "Connections to the metrics endpoint closed unanswered: shed (to make room for a "
           "new one), timed_out (the request or the answer took too long).",
           "reason", {{"shed", c.shed}, {"timed_out", c.timed_out}});
  MiddlewareView(out);
  return out;
}

}  // namespace metrics
