// A figure against its anchor in short alternating slots, for benchmarks whose
// one client runs in the benchmark's own process: anchor, figure, anchor,
// figure, ... so that a busy neighbour slows both alike. A slot's ratio is the
// figure's rate over the mean of the two anchor slots around it; the result is
// the min, median and max of those ratios, with the CPU per call of the client
// (this process) and of the serving process in each slot.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// CPU time of a process, all its threads, in ns (from each thread's schedstat,
// as an outside observer reads it); with `thread`, only of the threads of that
// name. 0 when it cannot be read.
inline uint64_t CpuNs(pid_t pid, const char* thread = nullptr) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (thread) {
      std::ifstream comm(t.path() / "comm");
      std::string name;
      if (!std::getline(comm, name) || name != thread) continue;
    }
    std::ifstream in(t.path() / "schedstat");
    uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

inline uint64_t OwnCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Two CPUs of those this process may use, the last two, for a comparison whose
// client and server each keep to one: where the scheduler happens to put a
// pair, on one CPU or two, near or far, then decides neither side's figure.
// {-1, -1} when fewer than two are allowed.
struct CpuPair {
  int client = -1;
  int server = -1;
};

inline CpuPair PickCpuPair() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  CpuPair pair;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return pair;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (pair.server < 0) {
      pair.server = cpu;
    } else {
      pair.client = cpu;
      return pair;
    }
  }
  return CpuPair{};
}

// Keeps the calling process (all its threads started later) to one CPU; -1: no change.
inline void KeepToCpu(int cpu) {
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One side of a comparison: what one call is and which process serves it.
struct Side {
  const char* name;
  bool (*call)();  // false after a failure, which it reports
  const char* server_name;
  pid_t server;
};

struct Slot {
  double rate = 0;       // calls/s
  double client_us = 0;  // CPU per call
  double server_us = 0;
};

// Calls for `length`; false when a call failed.
inline bool RunSlot(const Side& side, std::chrono::milliseconds length, Slot* out) {
  using Clock = std::chrono::steady_clock;
  const uint64_t server0 = CpuNs(side.server);
  const uint64_t own0 = OwnCpuNs();
  const auto start = Clock::now();
  const auto end = start + length;
  long calls = 0;
  do {
    if (!side.call()) return false;
    ++calls;
  } while (Clock::now() < end);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  out->rate = static_cast<double>(calls) / secs;
  out->client_us = static_cast<double>(OwnCpuNs() - own0) / 1000.0 / static_cast<double>(calls);
  out->server_us =
      static_cast<double>(CpuNs(side.server) - server0) / 1000.0 / static_cast<double>(calls);
  return true;
}

struct Comparison {
  std::vector<double> ratios, rates, anchor_rates;
  std::vector<double> client_us, server_us, anchor_client_us, anchor_server_us;
};

// `rounds` slots of `figure`, each between two of `anchor`; false when a call failed.
inline bool Compare(const Side& anchor, const Side& figure, int rounds,
                    std::chrono::milliseconds length, Comparison* out) {
  Slot before, mine, after;
  if (!RunSlot(anchor, length, &before)) return false;
  for (int i = 0; i < rounds; ++i) {
    if (!RunSlot(figure, length, &mine) || !RunSlot(anchor, length, &after)) return false;
    const double anchor_rate = (before.rate + after.rate) / 2;
    out->ratios.push_back(anchor_rate > 0 ? mine.rate / anchor_rate : 0);
    out->rates.push_back(mine.rate);
    out->anchor_rates.push_back(anchor_rate);
    out->client_us.push_back(mine.client_us);
    out->server_us.push_back(mine.server_us);
    out->anchor_client_us.push_back((before.client_us + after.client_us) / 2);
    out->anchor_server_us.push_back((before.server_us + after.server_us) / 2);
    std::printf("slot %d: %s %.0f calls/s, %s %.0f calls/s (mean of the slots around)\n", i + 1,
                figure.name, mine.rate, anchor.name, anchor_rate);
    before = after;
  }
  return true;
}

// "@figure|name|ours|peer|ratio|target|note" for scripts/bench.sh, the ratio
// being the median of the slots', the note their range and the CPU per call.
inline void PrintFigure(const std::string& name, const std::string& target, const Side& anchor,
                        const Side& figure, const Comparison& c) {
  std::vector<double> r = c.ratios;
  std::sort(r.begin(), r.end());
  if (r.empty()) return;
  std::printf(
      "@figure|%s|%.0f|%.0f|%.2f|%s|ratio min %.2f max %.2f over %zu slots; µs CPU/call: "
      "client %.1f, %s %.1f vs client %.1f, %s %.1f\n",
      name.c_str(), Median(c.rates), Median(c.anchor_rates), Median(c.ratios), target.c_str(),
      r.front(), r.back(), r.size(), Median(c.client_us), figure.server_name, Median(c.server_us),
      Median(c.anchor_client_us), anchor.server_name, Median(c.anchor_server_us));
}

}  // namespace bench
