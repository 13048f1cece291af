// Our prepared execute of the reading insert against libmariadb's
// mysql_stmt_execute of the same insert, on a BLACKHOLE table so that the
// figures are the client and the round trip alone. Both run in one process,
// in short alternating slots (bench/slots.hpp), against one private server;
// the figure is the median of the slots' ratios, with their range and the CPU
// per execute of the client and of the server.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "db/database.hpp"
#include "db_peer.h"
#include "slots.hpp"

namespace {

constexpr char kInsert[] = "INSERT INTO heatrec_bh VALUES( ?, ?, ?, ? )";
constexpr char kTag[] = "sensor-bench-01";

std::map<std::string, std::string> g_env;
std::unique_ptr<db::Database> g_db;
std::unique_ptr<db::Stmt> g_stmt;

constexpr auto kSlot = std::chrono::milliseconds(300);
constexpr auto kWarm = std::chrono::milliseconds(100);
constexpr int kRounds = 15;

std::string Script() { return std::string(HEATREC_SOURCE_DIR) + "/scripts/testdb.sh"; }

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

bool OurExecute() {
  const auto now = std::chrono::system_clock::now();
  if (auto err = g_stmt->Exec({now, now, kTag, 21.5}).second) {
    std::fprintf(stderr, "db_bench: ours: %s\n", err.message().c_str());
    return false;
  }
  return true;
}

bool LibmariadbExecute() {
  if (db_peer_exec(kTag, 21.5) == 0) return true;
  std::fprintf(stderr, "db_bench: libmariadb: %s\n", db_peer_error());
  return false;
}

}  // namespace

int main() {
  // An instance given by scripts/bench.sh is used as it is; otherwise one of our own.
  const char* given = std::getenv("HEATREC_BENCH_DB");
  const std::string dir = given ? given : "/tmp/heatrec-db-bench-" + std::to_string(getpid());
  if (!given && !Run(Script() + " start " + dir + " >/dev/null")) return 1;
  std::ifstream env(dir + "/env");
  for (std::string line; std::getline(env, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) g_env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  pid_t server_pid = 0;
  std::ifstream(dir + "/mariadb.pid") >> server_pid;
  const bool ready =
      Run("echo \"INSTALL SONAME 'ha_blackhole'; DROP TABLE IF EXISTS heatrec_bh; "
          "CREATE TABLE heatrec_bh (t1 DATETIME(6), t2 DATETIME(6), tag VARCHAR(64), "
          "temp DOUBLE) ENGINE=BLACKHOLE;\" | " +
          Script() + " sql " + dir + " " + g_env["DATABASE"]);

  int status = 1;
  char error[512] = "";
  const std::string port = g_env["PORT"];
  auto [db, open_err] =
      db::Database::Open("mysql", g_env["USER"] + ":" + g_env["PASSWORD"] +
                                      "@tcp(127.0.0.1:" + port + ")/" + g_env["DATABASE"]);
  if (ready && !open_err) {
    g_db = std::move(db);
    auto [stmt, err] = g_db->Prepare(kInsert);
    if (err) std::fprintf(stderr, "prepare: %s\n", err.message().c_str());
    g_stmt = std::move(stmt);
  }
  if (g_stmt && db_peer_open("127.0.0.1", std::atoi(port.c_str()), g_env["USER"].c_str(),
                             g_env["PASSWORD"].c_str(), g_env["DATABASE"].c_str(), kInsert, error,
                             sizeof error) != 0) {
    std::fprintf(stderr, "libmariadb: %s\n", error);
  } else if (g_stmt) {
    const bench::Side peer{"libmariadb", LibmariadbExecute, "mariadb", server_pid};
    const bench::Side ours{"ours", OurExecute, "mariadb", server_pid};
    bench::Comparison c;
    bench::Slot warm;
    if (bench::RunSlot(peer, kWarm, &warm) && bench::RunSlot(ours, kWarm, &warm) &&
        bench::Compare(peer, ours, kRounds, kSlot, &c)) {
      bench::PrintFigure("prepared execute on BLACKHOLE vs libmariadb (executes/s)", ">= 1.00",
                         peer, ours, c);
      status = 0;
    }
  }
  db_peer_close();
  g_stmt.reset();
  g_db.reset();
  if (!given) Run(Script() + " stop " + dir);
  return status;
}
