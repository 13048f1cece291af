// kvtadm: the servers of a run directory and the services they offer, as each
// server's own loop reports them; and whether a service answers, for a health
// check.
//
//   kvtadm [-r DIR] [-t MS] [--json] [status]
//   kvtadm [-r DIR] [-t MS] check SERVICE
//
// Exit status: 0 when the report was printed (whatever state the servers are
// in), or for check when a server offers SERVICE and answered within the limit;
// 1 for check when none does; 2 on a usage error or a run directory that is
// missing or cannot be trusted.
//
// Every text that came from a server or its run directory is printed with its
// control characters escaped, as the servers' own lines are; the report's
// parser already refuses names that are not written escaped.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "calls/run_dir.hpp"
#include "calls/status.hpp"
#include "calls/trust.hpp"
#include "posix/escape_controls.hpp"

namespace {

using namespace kvt::calls;
using posix::EscapeControls;

constexpr const char* kUsage = "kvtadm [-r DIR] [-t MS] [--json] [status]";
constexpr const char* kCheckUsage = "kvtadm [-r DIR] [-t MS] check SERVICE";
constexpr long kDefaultLimitMs = 1000;

void PrintHelp() {
  std::printf(
      "Usage: %s\n"
      "       %s\n"
      "Lists the servers of a run directory (KVT_RUNDIR, else /tmp/kvt-<uid>) with what\n"
      "each holds, and the services they offer with what each served. Every server is\n"
      "asked by its own event loop, and while it is in a long call by a thread that\n"
      "stands in for it; one that does not answer within the limit is shown busy.\n"
      "check SERVICE exits 0 when a server offers SERVICE and answers within the limit,\n"
      "1 otherwise; it sends nothing but status queries.\n"
      "\n"
      "  -r DIR      the run directory to look at\n"
      "  -t MS       how long to wait for each server's answer (default %ld)\n"
      "  --json      the report as one JSON object\n"
      "  -h, --help  this text\n"
      "  --version   the version\n",
      kUsage, kCheckUsage, kDefaultLimitMs);
}

int UsageError(const std::string& why) {
  std::fprintf(stderr, "kvtadm: %s (usage: %s, or %s)\n", why.c_str(), kUsage, kCheckUsage);
  return 2;
}

// Gives the entries of a directory in text order, so "1000.sock" comes before "999.sock". A
// directory that cannot be opened gives an empty list, which the callers treat like an empty
// directory; main then still prints its headings.
std::vector<std::string> Names(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      // Besides hidden files this skips "." and "..", which readdir returns as well.
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The pid a directory entry stands for ("123" or "123.sock"), or 0.
pid_t PidOf(const std::string& name, const char* suffix) {
  const size_t digits = name.size() - std::strlen(suffix);
  // For "123.sock" and ".sock" digits is 8 - 5 = 3. With a name shorter than the suffix the
  // subtraction wraps around, so the size test must come first: compare throws when its start lies
  // past the end.
  if (name.size() <= std::strlen(suffix) || name.compare(digits, std::string::npos, suffix) != 0)
    return 0;
  long pid = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (name[i] < '0' || name[i] > '9' || pid > 1L << 30) return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return static_cast<pid_t>(pid);
}

const char* StateText(StatusAnswer a) {
  switch (a) {
    case StatusAnswer::kAnswered: return "ready";
    case StatusAnswer::kBusy: return "busy";
    case StatusAnswer::kGone: return "gone";
    case StatusAnswer::kStopping: return "stopping";
    case StatusAnswer::kRefused: return "refused";
    case StatusAnswer::kFailed: return "failed";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new one is not handled.
  return "?";
}

struct Server {
  pid_t pid;
  StatusAnswer answer;
  ServerReport report;
  std::string detail;

  bool known() const { return answer == StatusAnswer::kAnswered; }
  bool in_call() const { return known() && report.in_call_ms > 0; }
  const char* state() const { return in_call() ? "in-call" : StateText(answer); }
};

// One service of one server. Offered is the middleware's own state at the
// moment of asking: the server's link in the run directory, which every
// withdrawal (stepping aside, or while busy) removes at once, and, for a
// report made between calls, the report itself. A report made during a long
// call has its counters from before that call, so it cannot say.
struct Row {
  const ServiceReport* report = nullptr;  // none: the server did not answer
  bool linked = false;
  bool offered(const Server& s) const {
    if (!linked) return false;
    // A server that answered between calls without naming the service has
    // left it; one in a long call may have offered it since.
    if (!report) return !s.known() || s.in_call();
    return s.in_call() || report->offered;
  }
};

struct View {
  std::vector<Server> servers;
  std::map<std::pair<std::string, pid_t>, Row> rows;  // by escaped name and pid
};

// What is there to look at: false with a line on standard error when the run
// directory is missing or not to be trusted. Missing srv/ or svc/ hold nothing.
bool CheckRunDir(const std::string& dir) {
  for (const std::string& path : {dir, dir + "/srv", dir + "/svc"}) {
    std::string why;
    const DirTrust trust = CheckPrivateDir(path, dir, &why);
    if (trust == DirTrust::kRefused) {
      std::fprintf(stderr, "kvtadm: %s\n", EscapeControls(why).c_str());
      return false;
    }
    if (trust == DirTrust::kMissing && path == dir) {
      std::fprintf(stderr, "kvtadm: %s: no run directory (no server has started there)\n",
                   EscapeControls(dir).c_str());
      return false;
    }
  }
  return true;
}

// The links of svc/NAME/PID, by escaped name and pid, of trusted directories.
std::set<std::pair<std::string, pid_t>> Links(const std::string& dir) {
  std::set<std::pair<std::string, pid_t>> links;
  for (const std::string& svc : Names(dir + "/svc")) {
    std::string why;
    if (CheckPrivateDir(dir + "/svc/" + svc, dir, &why) != DirTrust::kOk) continue;
    for (const std::string& link : Names(dir + "/svc/" + svc)) {
      if (const pid_t pid = PidOf(link, "")) links.insert({EscapeName(svc), pid});
    }
  }
  return links;
}

View Look(const std::string& dir, long limit_ms) {
  View v;
  for (const std::string& name : Names(dir + "/srv")) {
    const pid_t pid = PidOf(name, ".sock");
    if (pid <= 0) continue;
    Server s{pid, StatusAnswer::kFailed, {}, {}};
    s.answer = QueryStatus(dir + "/srv/" + name, limit_ms, &s.report, &s.detail);
    v.servers.push_back(std::move(s));
  }
  // Read after the answers, so that a withdrawal made meanwhile is seen.
  const auto links = Links(dir);
  for (const auto& [svc, pid] : links) {
    // A link whose server is gone (its socket too) leads nowhere: not shown.
    const bool listed = std::any_of(
        v.servers.begin(), v.servers.end(),
        [pid = pid](const Server& s) { return s.pid == pid && s.answer != StatusAnswer::kGone; });
    if (listed) v.rows[{svc, pid}].linked = true;
  }
  for (const Server& s : v.servers) {
    if (!s.known()) continue;
    for (const ServiceReport& svc : s.report.services) {
      Row& row = v.rows[{svc.name, s.pid}];
      row.report = &svc;
      row.linked = links.count({svc.name, s.pid}) > 0;
    }
  }
  return v;
}

const Server* ServerOf(const View& v, pid_t pid) {
  for (const Server& s : v.servers) {
    if (s.pid == pid) return &s;
  }
  return nullptr;
}

// A dash keeps "not known" apart from a real count of 0.
std::string Count(bool known, unsigned long long v) { return known ? std::to_string(v) : "-"; }

void PrintTables(const View& v) {
  std::printf("%-10s %-9s %11s %8s %8s %8s\n", "SERVER", "STATE", "CONNECTIONS", "WAITING",
              "EXPIRED", "REFUSED");
  for (const Server& s : v.servers) {
    const bool known = s.known();
    std::printf("%-10d %-9s %11s %8s %8s %8s", static_cast<int>(s.pid), s.state(),
                Count(known, s.report.connections).c_str(), Count(known, s.report.waiting).c_str(),
                Count(known, s.report.expired).c_str(), Count(known, s.report.refused).c_str());
    if (s.in_call())
      std::printf("  in one call for %s ms", std::to_string(s.report.in_call_ms).c_str());
    if (!s.detail.empty()) std::printf("  %s", EscapeControls(s.detail).c_str());
    std::printf("\n");
  }
  std::printf("\n%-30s %-10s %-7s %10s %8s %8s %9s\n", "SERVICE", "SERVER", "OFFERED", "CALLS",
              "FAILED", "ERRORS", "PASSED_ON");
  for (const auto& [key, row] : v.rows) {
    const Server* s = ServerOf(v, key.second);
    const ServiceReport* r = row.report;
    const bool known = r != nullptr;
    std::printf("%-30s %-10d %-7s %10s %8s %8s %9s\n", EscapeControls(key.first).c_str(),
                static_cast<int>(key.second), s && row.offered(*s) ? "yes" : "no",
                Count(known, known ? r->calls : 0).c_str(),
                Count(known, known ? r->failed : 0).c_str(),
                Count(known, known ? r->errors : 0).c_str(),
                Count(known, known ? r->passed_on : 0).c_str());
  }
}

// A JSON string: quote, backslash and every byte outside printable ASCII
// written as escapes, so that the text is valid whatever its bytes.
std::string Json(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JsonCount(bool known, unsigned long long v) {
  return known ? std::to_string(v) : "null";
}

void PrintJson(const std::string& dir, const View& v) {
  std::string out = "{\"run_dir\":" + Json(dir) + ",\"servers\":[";
  for (size_t i = 0; i < v.servers.size(); ++i) {
    const Server& s = v.servers[i];
    const bool known = s.known();
    const ServerReport& r = s.report;
    if (i > 0) out += ",";
    out += "{\"pid\":" + std::to_string(s.pid) + ",\"state\":" + Json(s.state()) +
           ",\"busy\":" + (s.in_call() || s.answer == StatusAnswer::kBusy ? "true" : "false") +
           ",\"in_call_ms\":" + JsonCount(s.in_call(), r.in_call_ms) +
           ",\"connections\":" + JsonCount(known, r.connections) +
           ",\"waiting\":" + JsonCount(known, r.waiting) +
           ",\"expired\":" + JsonCount(known, r.expired) +
           ",\"refused\":" + JsonCount(known, r.refused) +
           ",\"uptime_seconds\":" + (known ? std::to_string(r.uptime_ms / 1000.0) : "null") +
           ",\"version\":" + (known ? Json(r.version) : "null") +
           ",\"target\":" + (known && !r.target.empty() ? Json(r.target) : "null") +
           ",\"detail\":" + (s.detail.empty() ? "null" : Json(s.detail)) + "}";
  }
  out += "],\"services\":[";
  bool first = true;
  for (const auto& [key, row] : v.rows) {
    const Server* s = ServerOf(v, key.second);
    const ServiceReport* r = row.report;
    const bool known = r != nullptr;
    if (!first) out += ",";
    first = false;
    out += "{\"name\":" + Json(key.first) + ",\"server\":" + std::to_string(key.second) +
           ",\"offered\":" + (s && row.offered(*s) ? "true" : "false") +
           ",\"calls\":" + JsonCount(known, known ? r->calls : 0) +
           ",\"failed\":" + JsonCount(known, known ? r->failed : 0) +
           ",\"errors\":" + JsonCount(known, known ? r->errors : 0) +
           ",\"passed_on\":" + JsonCount(known, known ? r->passed_on : 0) + "}";
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
}

// 0 when a server that offers `svc` answered, else 1 with a line saying why.
int Check(const View& v, const std::string& svc) {
  const std::string name = EscapeName(svc);
  int offering = 0;
  for (const auto& [key, row] : v.rows) {
    if (key.first != name || !row.linked) continue;
    ++offering;
    const Server* s = ServerOf(v, key.second);
    if (s && s->known() && row.offered(*s)) {
      std::printf("%s offered by server %d (%s)\n", EscapeControls(name).c_str(),
                  static_cast<int>(s->pid), s->state());
      return 0;
    }
  }
  if (offering == 0) {
    std::fprintf(stderr, "kvtadm: %s: no server offers it\n", EscapeControls(name).c_str());
  } else {
    std::fprintf(stderr, "kvtadm: %s: none of the %d servers that offer it answered\n",
                 EscapeControls(name).c_str(), offering);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long limit_ms = kDefaultLimitMs;
  bool json = false;
  std::optional<std::string> check;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      PrintHelp();
      return 0;
    }
    if (arg == "--version") {
      std::printf("kvtadm (heatrec) %s\n", KVT_VERSION);
      return 0;
    }
    if ((arg == "-r" || arg == "-t") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "-r") {
        if (value.empty()) return UsageError("-r needs a directory");
        SetRunDirOverride(value);
      } else {
        char* end = nullptr;
        limit_ms = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || limit_ms < 1 || limit_ms > 600000)
          return UsageError("-t takes milliseconds from 1 to 600000");
      }
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "status" && i == argc - 1) {
      // The default command.
    } else if (arg == "check" && i == argc - 2) {
      check = argv[++i];
      if (!ValidServiceName(check->c_str()))
        return UsageError("not a service name \"" + EscapeName(*check) + "\"");
    } else {
      return UsageError("unknown argument \"" + EscapeName(arg) + "\"");
    }
  }
  if (json && check) return UsageError("--json is for the status report");

  const std::string dir = RunDir();
  if (!CheckRunDir(dir)) return 2;
  const View view = Look(dir, limit_ms);
  if (check) return Check(view, *check);
  if (json) {
    PrintJson(dir, view);
  } else {
    PrintTables(view);
  }
  return 0;
}
