// kvtadm: the servers of a run directory and the services they offer, as each
// server's own loop reports them.
//
//   kvtadm [-r DIR] [-t MS] [status]
//
// Exit status: 0 when the tables were printed (whatever state the servers are
// in), 2 on a usage error or a run directory that cannot be trusted.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "calls/run_dir.hpp"
#include "calls/status.hpp"
#include "calls/trust.hpp"

namespace {

using namespace kvt::calls;

constexpr const char* kUsage = "kvtadm [-r DIR] [-t MS] [status]";
constexpr long kDefaultLimitMs = 1000;

void PrintHelp() {
  std::printf(
      "Usage: %s\n"
      "Lists the servers of a run directory (KVT_RUNDIR, else /tmp/kvt-<uid>) with what\n"
      "each holds, and the services they offer with what each served. Every server is\n"
      "asked by its own event loop, and while it is in a long call by a thread that\n"
      "stands in for it; one that does not answer within the limit is shown busy.\n"
      "\n"
      "  -r DIR      the run directory to look at\n"
      "  -t MS       how long to wait for each server's answer (default %ld)\n"
      "  -h, --help  this text\n"
      "  --version   the version\n",
      kUsage, kDefaultLimitMs);
}

int UsageError(const std::string& why) {
  std::fprintf(stderr, "kvtadm: %s (usage: %s)\n", why.c_str(), kUsage);
  return 2;
}

std::vector<std::string> Names(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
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
  return "?";
}

struct Server {
  pid_t pid;
  StatusAnswer answer;
  ServerReport report;
  std::string detail;
};

std::string Count(bool known, unsigned long long v) { return known ? std::to_string(v) : "-"; }

}  // namespace

int main(int argc, char** argv) {
  long limit_ms = kDefaultLimitMs;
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
    } else if (arg == "status" && i == argc - 1) {
      // The one command, and the default.
    } else {
      return UsageError("unknown argument \"" + EscapeName(arg) + "\"");
    }
  }

  const std::string dir = RunDir();
  for (const std::string& path : {dir, dir + "/srv", dir + "/svc"}) {
    std::string why;
    const DirTrust trust = CheckPrivateDir(path, dir, &why);
    if (trust == DirTrust::kRefused) {
      std::fprintf(stderr, "kvtadm: %s\n", EscapeName(why).c_str());
      return 2;
    }
  }

  std::vector<Server> servers;
  for (const std::string& name : Names(dir + "/srv")) {
    const pid_t pid = PidOf(name, ".sock");
    if (pid <= 0) continue;
    Server s{pid, StatusAnswer::kFailed, {}, {}};
    s.answer = QueryStatus(dir + "/srv/" + name, limit_ms, &s.report, &s.detail);
    servers.push_back(std::move(s));
  }
  // Which server offers which service, by its link; the report has the last word.
  std::map<std::pair<std::string, pid_t>, const ServiceReport*> rows;
  for (const std::string& svc : Names(dir + "/svc")) {
    std::string why;
    if (CheckPrivateDir(dir + "/svc/" + svc, dir, &why) != DirTrust::kOk) continue;
    for (const std::string& link : Names(dir + "/svc/" + svc)) {
      const pid_t pid = PidOf(link, "");
      // A link whose server is gone (its socket too) leads nowhere: not shown.
      const bool listed = std::any_of(servers.begin(), servers.end(), [pid](const Server& s) {
        return s.pid == pid && s.answer != StatusAnswer::kGone;
      });
      if (listed) rows[{EscapeName(svc), pid}] = nullptr;
    }
  }
  for (const Server& s : servers) {
    if (s.answer != StatusAnswer::kAnswered) continue;
    for (const ServiceReport& svc : s.report.services) rows[{svc.name, s.pid}] = &svc;
  }

  std::printf("%-10s %-9s %11s %8s %8s %8s\n", "SERVER", "STATE", "CONNECTIONS", "WAITING",
              "EXPIRED", "REFUSED");
  for (const Server& s : servers) {
    const bool known = s.answer == StatusAnswer::kAnswered;
    const bool in_call = known && s.report.in_call_ms > 0;
    std::printf("%-10d %-9s %11s %8s %8s %8s", static_cast<int>(s.pid),
                in_call ? "in-call" : StateText(s.answer),
                Count(known, s.report.connections).c_str(), Count(known, s.report.waiting).c_str(),
                Count(known, s.report.expired).c_str(), Count(known, s.report.refused).c_str());
    if (in_call)
      std::printf("  in one call for %s ms", std::to_string(s.report.in_call_ms).c_str());
    if (!s.detail.empty()) std::printf("  %s", EscapeName(s.detail).c_str());
    std::printf("\n");
  }
  std::printf("\n%-30s %-10s %-7s %10s %8s %8s %9s\n", "SERVICE", "SERVER", "OFFERED", "CALLS",
              "FAILED", "ERRORS", "PASSED_ON");
  for (const auto& [key, svc] : rows) {
    const bool known = svc != nullptr;
    // Without a report, the link in the run directory is what says it is offered.
    const char* offered = known ? (svc->offered ? "yes" : "no") : "yes";
    std::printf("%-30s %-10d %-7s %10s %8s %8s %9s\n", key.first.c_str(),
                static_cast<int>(key.second), offered, Count(known, known ? svc->calls : 0).c_str(),
                Count(known, known ? svc->failed : 0).c_str(),
                Count(known, known ? svc->errors : 0).c_str(),
                Count(known, known ? svc->passed_on : 0).c_str());
  }
  return 0;
}
