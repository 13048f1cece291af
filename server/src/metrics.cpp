// The counters of heatrecsv and their exposition in the Prometheus text format.
#include "metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "atmi/atmisrv.hpp"
#include "kvt/calls.h"

namespace metrics {
namespace {

// Opens one metric family. It is written once per family, ahead of that family's samples, which is
// why the callers that loop over samples keep it outside the loop. The help text is copied as it
// stands, so it must hold no line break or backslash.
void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// One sample line, for whole numbers only; doubles go through Float. The labels arrive already
// joined and quoted, as in le="0.5", and empty labels leave the braces out.
void Sample(std::string& out, std::string_view name, std::string_view labels, uint64_t value) {
  // The largest 64-bit value has 20 digits, so it fits with its terminator.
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
  // Infinity and NaN are settled first because to_chars would spell them "inf" and "nan", not as
  // the format does.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  // Fixed notation can be long: the largest double takes 309 digits, and a tiny one with all its
  // leading zeros stays under 330 characters, sign included.
  char text[400];
  // With the fixed format 0.00005 comes out as "0.00005"; the plain overload would choose the
  // shorter "5e-05". The bounds become le labels, so a change of their spelling would start new
  // series.
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(text, end) : "NaN";
}

void Counter(std::string& out, std::string_view name, std::string_view help, uint64_t value) {
  Header(out, name, "counter", help);
  Sample(out, name, "", value);
}

void Gauge(std::string& out, std::string_view name, std::string_view help, double value) {
  Header(out, name, "gauge", help);
  out.append(name).append(" ").append(Float(value)).append("\n");
}

// One family with a sample for each value of a single label. The label values are not escaped
// here, so callers pass fixed words without quotes, backslashes or line breaks; other text goes
// through LabelValue first.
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
  // Read once each, so that the buckets, +Inf and the count agree within
  // one scrape while calls go on adding to them.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < h.kBounds.size(); ++i) {
    // The stored counts are per bucket and the format wants running totals: counts of 2, 0, 1 are
    // shown as 2, 2, 3.
    cumulative += h.counts[i].Get();
    Sample(out, bucket, "le=\"" + Float(h.kBounds[i]) + "\"", cumulative);
  }
  // The last place holds what exceeded every bound, so after adding it the total covers every
  // observation read.
  cumulative += h.counts[h.kBounds.size()].Get();
  Sample(out, bucket, "le=\"+Inf\"", cumulative);
  // The sum is an atomic of its own, read after the buckets, so an observation made during the
  // scrape may show in one and not yet in the other.
  out.append(name)
      .append("_sum ")
      .append(Float(h.sum.load(std::memory_order_relaxed)))
      .append("\n");
  // Reuses the running total instead of reading the counts again, which keeps it equal to the +Inf
  // bucket as the format requires.
  Sample(out, std::string(name) + "_count", "", cumulative);
}

// A label value as the format writes it.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    // An unescaped quote would end the label value early: a"b is written as a\"b.
    if (ch == '\\' || ch == '"') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      // A raw line break would cut the sample line in two, so it becomes a backslash and the
      // letter n.
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

// The middleware's view of this server as the serving thread last took it.
struct MiddlewareSnapshot {
  bool taken = false;
  KVT_SRVSTATS server{};
  std::vector<KVT_SVCSTATS> services;
  std::vector<std::pair<std::string, int>> others;  // other servers offering each service
};
// Held only to copy or replace the snapshot, never while text is formatted or the middleware is
// asked, so the serving thread and a scrape hardly wait for each other.
std::mutex g_snapshot_mu;
MiddlewareSnapshot g_snapshot;  // under g_snapshot_mu

// The middleware's own view of this server: its connections and the requests
// waiting, and for each service how many servers offer it and what it served;
// what it gave up to serve the others, which any thread may ask.
void MiddlewareView(std::string& out) {
  KVT_DROPSTATS drops{};
  tpext_dropstats(&drops);
  Labelled(out, "kvt_withdrawals_total", "counter",
           "Offers withdrawn from this server while another server offers the service: busy "
           "(one call ran past KVT_BUSYPASS), step_aside (its database took no work).",
           "reason", {{"busy", drops.withdrawn_busy}, {"step_aside", drops.withdrawn_shared}});
  Labelled(out, "kvt_connections_closed_total", "counter",
           "Client connections closed to keep serving the others: maxpending (requests in "
           "progress held KVT_MAXPENDING bytes), fd_limit (out of descriptors).",
           "reason",
           {{"maxpending", drops.closed_maxpending}, {"fd_limit", drops.closed_fd_limit}});
  MiddlewareSnapshot snap;
  {
    std::lock_guard lock(g_snapshot_mu);
    // Copies the whole snapshot, so the rest works on one consistent state after the lock is
    // released.
    snap = g_snapshot;
  }
  // Before the first snapshot these families are left out, so that zeros nobody measured are not
  // shown. The two drop counters above appear regardless.
  if (!snap.taken) return;
  const KVT_SRVSTATS& server = snap.server;
  Header(out, "kvt_connections", "gauge", "Client connections the middleware holds open.");
  Sample(out, "kvt_connections", "", server.connections);
  Header(out, "kvt_requests_waiting", "gauge",
         "Requests received whole and not yet served, as of the last round of the loop.");
  Sample(out, "kvt_requests_waiting", "", server.waiting);
  Counter(out, "kvt_requests_expired_total",
          "Requests past their caller's time limit before they were served, never run.",
          server.expired);
  Counter(out, "kvt_requests_refused_total",
          "Malformed requests and connections of other users, each closed unserved.",
          server.refused);
  // With no service there would be headers without a single sample.
  if (snap.services.empty()) return;
  // A family of per-service metrics as a table row. The lambdas capture nothing, so they convert
  // to the plain function pointer, and a new metric needs only another row.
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
         // The count of others excludes this server: with 2 others the result is 3 while it offers
         // the service and 2 after it has withdrawn it.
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
  // Runs parallel to snap.services: others[i] belongs to services[i].
  std::vector<int> others;
  for (const KVT_SVCSTATS& s : snap.services) {
    int n = 0;
    // Matched by name, not by position, because the two lists may come from different rounds: the
    // others are refreshed only when they are counted. A service not found there shows 0 others.
    for (const auto& [name, count] : snap.others) {
      if (name == s.name) n = count;
    }
    others.push_back(n);
  }
  // Families outside, services inside: the format wants all lines of one metric together under its
  // header.
  for (const Family& f : kFamilies) {
    Header(out, f.name, f.type, f.help);
    for (size_t i = 0; i < snap.services.size(); ++i) {
      const KVT_SVCSTATS& s = snap.services[i];
      Sample(out, f.name, "service=\"" + LabelValue(s.name) + "\"", f.value(s, others[i]));
    }
  }
}

// The wall-clock time, in seconds since the epoch, at which the program started.
const double kStartTime =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// The process as the usual process_* metrics show it, from getrusage,
// getrlimit and the process's own /proc entries (which a sandbox leaves).
void ProcessView(std::string& out) {
  rusage usage{};
  // Each source is checked on its own, and one that fails leaves out only its own metrics.
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    // Dividing by a double keeps the fraction: 2 s and 500000 us give 2.5.
    const auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    Header(out, "process_cpu_seconds_total", "counter",
           "User and system CPU time spent, in seconds.");
    out.append("process_cpu_seconds_total ")
        .append(Float(secs(usage.ru_utime) + secs(usage.ru_stime)))
        .append("\n");
  }
  unsigned long long pages_virtual = 0, pages_resident = 0;
  // The first two fields of statm are the total and the resident size, both in pages, hence the
  // multiplication below: 5000 pages of 4096 bytes are 20480000 bytes.
  if (std::ifstream statm("/proc/self/statm"); statm >> pages_virtual >> pages_resident) {
    const auto page = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    Header(out, "process_resident_memory_bytes", "gauge", "Resident memory size, in bytes.");
    Sample(out, "process_resident_memory_bytes", "", pages_resident * page);
    Header(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size, in bytes.");
    Sample(out, "process_virtual_memory_bytes", "", pages_virtual * page);
  }
  if (DIR* fds = opendir("/proc/self/fd")) {
    uint64_t open = 0;
    while (const dirent* e = readdir(fds)) {
      // Skips "." and ".."; the other entries are named by descriptor number.
      if (e->d_name[0] != '.') ++open;
    }
    closedir(fds);
    // Less the one the count itself holds open.
    Header(out, "process_open_fds", "gauge", "Open file descriptors.");
    // With descriptors 0 to 3 open, opendir adds a fifth entry and the result is 4. The test for
    // zero keeps the unsigned subtraction from wrapping.
    Sample(out, "process_open_fds", "", open > 0 ? open - 1 : 0);
  }
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    Header(out, "process_max_fds", "gauge", "The limit of open file descriptors.");
    // The soft limit, the one the process runs into. On Linux an unlimited one appears as the
    // largest 64-bit number.
    Sample(out, "process_max_fds", "", nofile.rlim_cur);
  }
  Gauge(out, "process_start_time_seconds", "Start time of the process since the epoch, in seconds.",
        kStartTime);
}

}  // namespace

// Decides by the error number alone: nonzero means the database itself answered.
Failure InsertFailure(const db::Error& err) {
  return err.server_errno() != 0 ? Failure::kRefused : Failure::kUnreachable;
}

void Histogram::Observe(double seconds) {
  // Finds the first bound not below the value. 0.0003 passes three bounds and lands at index 3
  // (0.0005); exactly 0.001 stays at index 4, since le includes its bound; 12 passes all 17 and
  // lands in the extra last place.
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  ++counts[i];
  // A separate load and store, not one atomic addition: correct only while each histogram has a
  // single writing thread. A second writer could lose observations.
  sum.store(sum.load(std::memory_order_relaxed) + seconds, std::memory_order_relaxed);
}

void SnapshotMiddleware(bool count_others) {
  // Room for the services of this server without an allocation per round.
  static KVT_SVCSTATS services[8];
  KVT_SRVSTATS server{};
  const int n = tpext_stats(&server, services, 8);
  // On failure the previous snapshot stays in place and goes on being shown.
  if (n < 0) return;
  // Never reads past the buffer, whatever count comes back.
  const size_t kept = std::min<size_t>(static_cast<size_t>(n), 8);
  std::vector<std::pair<std::string, int>> others;
  if (count_others) {
    for (size_t i = 0; i < kept; ++i) {
      auto [count, err] = atmi::TpOtherServers(services[i].name);
      // A failed look is recorded as 0 others, so the service keeps an entry.
      others.emplace_back(services[i].name, err ? 0 : count);
    }
  }
  // Taken only now, after the middleware and the other servers were asked, so a scrape never waits
  // for those calls.
  std::lock_guard lock(g_snapshot_mu);
  g_snapshot.taken = true;
  g_snapshot.server = server;
  g_snapshot.services.assign(services, services + kept);
  // Rounds that did not count keep the last known numbers instead of clearing them.
  if (count_others) g_snapshot.others = std::move(others);
}

Counters& Count() {
  // Built on first use, which the language makes safe when several threads arrive at once.
  static Counters counters;
  return counters;
}

// Runs on the endpoint's thread for each metrics request. It reads live atomics one by one, so two
// counters in the same text may be a moment apart.
std::string Exposition() {
  const Counters& c = Count();
  const auto fail = [&c](Failure f) { return c.failures[static_cast<size_t>(f)].Get(); };
  const auto settled = [&c](Settled s) { return c.settles[static_cast<size_t>(s)].Get(); };
  std::string out;
  out.reserve(8192);
  Header(out, "heatrec_build_info", "gauge", "The version of heatrecsv, as a label; always 1.");
  Sample(out, "heatrec_build_info", "version=\"" + LabelValue(HEATREC_VERSION) + "\"", 1);
  Counter(out, "heatrec_calls_total", "Calls of HEATREC received.", c.calls.Get());
  Counter(out, "heatrec_readings_stored_total",
          "Calls answered with success: the reading is stored.", c.stored.Get());
  Gauge(out, "heatrec_last_insert_timestamp_seconds",
        "When the last reading was stored, in seconds since the epoch; 0 before the first.",
        static_cast<double>(c.last_insert_ns.load(std::memory_order_relaxed)) / 1e9);
  const int up = c.database_up.load(std::memory_order_relaxed);
  // While the value is still -1 the gauge is absent; cast to unsigned, it would show as an
  // enormous number.
  if (up >= 0) {
    Header(out, "heatrec_database_up", "gauge",
           "1 when the database answered its last probe (every few seconds, on a connection "
           "of its own, idle or not), 0 when it did not.");
    Sample(out, "heatrec_database_up", "", static_cast<uint64_t>(up));
  }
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
  // The same tally as the outcome_unknown kind above, shown again under a name of its own, so the
  // two can differ only by a call that ends between the reads.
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
          "Times HEATREC was withdrawn because the database took no work.", c.withdrawals.Get());
  Counter(out, "heatrec_offers_again_total", "Times HEATREC was offered again after a withdrawal.",
          c.offers_again.Get());
  Header(out, "heatrec_offered", "gauge",
         "1 while this server offers HEATREC, 0 while it has withdrawn it.");
  Sample(out, "heatrec_offered", "", c.withdrawn.load() ? 0 : 1);
  HistogramOf(out, "heatrec_insert_duration_seconds",
              "Round trip of the insert to the database, settling excluded.", c.insert);
  HistogramOf(out, "heatrec_call_duration_seconds",
              "A call of HEATREC, from the start of the service to its reply handed to the "
              "middleware: printing, the insert, settling and the failover's question.",
              c.call);
  HistogramOf(out, "heatrec_wait_duration_seconds",
              "What a call's request waited in this server, received whole, before its call "
              "began (behind other calls), to the middleware's coarse clock (a few ms).",
              c.wait);
  Header(out, "heatrec_metrics_requests_total", "counter",
         "Requests to the metrics endpoint, by the HTTP status of their answer.");
  // Place i in answers belongs to status i in kAnswerStatus, and statuses not yet used show 0. The
  // endpoint counts a request before it builds this text, so a scrape includes itself.
  for (size_t i = 0; i < kAnswerCount; ++i) {
    Sample(out, "heatrec_metrics_requests_total",
           "code=\"" + std::to_string(kAnswerStatus[i]) + "\"", c.answers[i].Get());
  }
  Labelled(out, "heatrec_metrics_connections_closed_total", "counter",
           "Connections to the metrics endpoint closed unanswered: shed (to make room for a "
           "new one), timed_out (the request or the answer took too long).",
           "reason", {{"shed", c.shed.Get()}, {"timed_out", c.timed_out.Get()}});
  MiddlewareView(out);
  ProcessView(out);
  return out;
}

}  // namespace metrics
