// Our prepared execute of the reading insert against libmariadb's
// mysql_stmt_execute of the same insert, on a BLACKHOLE table so that the
// figures are the client and the round trip alone. Both run in one process,
// one after the other, against one private server; the ratio is printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include <utility>
#include <vector>

#include "db/database.hpp"
#include "db_peer.h"

namespace {

constexpr char kInsert[] = "INSERT INTO heatrec_bh VALUES( ?, ?, ?, ? )";
constexpr char kTag[] = "sensor-bench-01";

std::map<std::string, std::string> g_env;
std::unique_ptr<db::Database> g_db;
std::unique_ptr<db::Stmt> g_stmt;

// CPU time the server has used so far, in seconds (from /proc, in clock ticks).
int g_server_pid = 0;
std::map<std::string, std::pair<double, double>> g_server_cpu;  // seconds, executes

double ServerCpuSeconds() {
  std::ifstream stat("/proc/" + std::to_string(g_server_pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void NoteServerCpu(const char* name, double before, benchmark::State& state) {
  auto& [seconds, executes] = g_server_cpu[name];
  seconds += ServerCpuSeconds() - before;
  executes += static_cast<double>(state.iterations());
}

std::string Script() { return std::string(HEATREC_SOURCE_DIR) + "/scripts/testdb.sh"; }

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

void BM_OurExecute(benchmark::State& state) {
  const double server_before = ServerCpuSeconds();
  for (auto _ : state) {
    const auto now = std::chrono::system_clock::now();
    if (auto err = g_stmt->Exec({now, now, kTag, 21.5}).second) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  NoteServerCpu("ours", server_before, state);
  state.SetItemsProcessed(state.iterations());
}

void BM_LibmariadbExecute(benchmark::State& state) {
  const double server_before = ServerCpuSeconds();
  for (auto _ : state) {
    if (db_peer_exec(kTag, 21.5) != 0) {
      state.SkipWithError(db_peer_error());
      break;
    }
  }
  NoteServerCpu("libmariadb", server_before, state);
  state.SetItemsProcessed(state.iterations());
}

// Repetitions of the two alternate in random order, so that a change in the
// machine's load during the run falls on both alike.
BENCHMARK(BM_LibmariadbExecute)->UseRealTime()->MinTime(1.0)->Repetitions(6);
BENCHMARK(BM_OurExecute)->UseRealTime()->MinTime(1.0)->Repetitions(6);

// Sums every repetition's time and iterations per benchmark.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      Total& t = totals_[r.run_name.function_name];
      t.real += r.real_accumulated_time;
      t.cpu += r.cpu_accumulated_time;
      t.iterations += static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Seconds per iteration, real and CPU.
  std::pair<double, double> Seconds(const std::string& name) const {
    auto it = totals_.find(name);
    if (it == totals_.end() || it->second.iterations == 0) return {0, 0};
    return {it->second.real / it->second.iterations, it->second.cpu / it->second.iterations};
  }

 private:
  struct Total {
    double real = 0, cpu = 0, iterations = 0;
  };
  std::map<std::string, Total> totals_;
};

}  // namespace

int main(int argc, char** argv) {
  // An instance given by scripts/bench.sh is used as it is; otherwise one of our own.
  const char* given = std::getenv("HEATREC_BENCH_DB");
  const std::string dir = given ? given : "/tmp/heatrec-db-bench-" + std::to_string(getpid());
  if (!given && !Run(Script() + " start " + dir + " >/dev/null")) return 1;
  std::ifstream env(dir + "/env");
  for (std::string line; std::getline(env, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) g_env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::ifstream(dir + "/mariadb.pid") >> g_server_pid;
  const bool ready =
      Run("echo \"INSTALL SONAME 'ha_blackhole'; DROP TABLE IF EXISTS heatrec_bh; "
          "CREATE TABLE heatrec_bh (t1 DATETIME(6), t2 DATETIME(6), tag VARCHAR(64), "
          "temp DOUBLE) ENGINE=BLACKHOLE;\" | " +
          Script() + " sql " + dir + " " + g_env["DATABASE"]);

  int status = 1;
  char error[512] = "";
  const std::string port = g_env["PORT"];
  auto [db, open_err] = db::Database::Open(
      "mysql", g_env["USER"] + ":" + g_env["PASSWORD"] + "@tcp(127.0.0.1:" + port + ")/" +
                   g_env["DATABASE"]);
  if (ready && !open_err) {
    g_db = std::move(db);
    auto [stmt, err] = g_db->Prepare(kInsert);
    if (err) std::fprintf(stderr, "prepare: %s\n", err.message().c_str());
    g_stmt = std::move(stmt);
  }
  if (g_stmt && db_peer_open("127.0.0.1", std::atoi(port.c_str()), g_env["USER"].c_str(),
                             g_env["PASSWORD"].c_str(), g_env["DATABASE"].c_str(), kInsert,
                             error, sizeof error) != 0) {
    std::fprintf(stderr, "libmariadb: %s\n", error);
  } else if (g_stmt) {
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int args_count = static_cast<int>(args.size());
    benchmark::Initialize(&args_count, args.data());
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto [peer, peer_cpu] = reporter.Seconds("BM_LibmariadbExecute");
    const auto [ours, ours_cpu] = reporter.Seconds("BM_OurExecute");
    if (peer > 0 && ours > 0) {
      std::printf(
          "libmariadb %.0f executes/s (%.1f us CPU each), ours %.0f executes/s (%.1f us CPU "
          "each), ratio %.2f (target 1.00)\n",
          1 / peer, peer_cpu * 1e6, 1 / ours, ours_cpu * 1e6, peer / ours);
      for (const auto& [name, cpu] : g_server_cpu) {
        std::printf("server CPU per execute with %s: %.1f us\n", name.c_str(),
                    cpu.first / cpu.second * 1e6);
      }
      status = 0;
    }
  }
  db_peer_close();
  g_stmt.reset();
  g_db.reset();
  if (!given) Run(Script() + " stop " + dir);
  return status;
}
