// The serving side of the end-to-end benchmarks: heatrecsv (its standard output
// to a pipe that a reader process drains, as under a supervisor) and the relay
// (bench/relay.c), each started for the benchmark and stopped with it, and the
// CPU time and memory of processes from /proc.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

// The processes started and not yet stopped, so that a failure stops them too.
inline std::vector<pid_t>& Started() {
  static std::vector<pid_t> pids;
  return pids;
}

inline void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::erase(Started(), pid);
}

[[noreturn]] inline void Die(const std::string& why) {
  std::fprintf(stderr, "heatrec_bench: %s\n", why.c_str());
  // Newest first: a server before the reader of its output.
  while (!Started().empty()) Stop(Started().back());
  std::exit(1);
}

// KEY=VALUE lines, as scripts/testdb.sh writes them.
inline std::map<std::string, std::string> ReadEnv(const std::string& path) {
  std::map<std::string, std::string> vars;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

inline std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Starts args[0] with the given file actions; dies when it cannot.
inline pid_t Spawn(std::vector<std::string> args, posix_spawn_file_actions_t* fa,
                   std::vector<std::string> env = {}) {
  if (env.empty()) {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0].c_str(), fa, nullptr, Argv(args).data(), Argv(env).data()) != 0)
    Die("cannot start " + args[0]);
  Started().push_back(pid);
  return pid;
}

inline void WaitForPath(const std::string& path, pid_t pid, const std::string& what,
                        const std::string& log) {
  using namespace std::chrono_literals;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !std::filesystem::exists(path);) {
    if (std::chrono::steady_clock::now() > deadline || waitpid(pid, nullptr, WNOHANG) == pid)
      Die(what + " did not start; see " + log);
    std::this_thread::sleep_for(10ms);
  }
}

// What the serving processes need to know: the database and where to log.
struct Site {
  std::map<std::string, std::string> db;  // USER, PASSWORD, PORT, DATABASE
  std::string log;                        // the servers' standard error
  std::string server_bin, relay_bin;
};

// heatrecsv in a run directory of its own, over TCP to the database, its
// standard output a pipe drained by `cat` into /dev/null.
class Server {
 public:
  Server(const Site& site, const std::string& rundir) : rundir_(rundir) {
    const std::string dsn = site.db.at("USER") + ":" + site.db.at("PASSWORD") +
                            "@tcp(127.0.0.1:" + site.db.at("PORT") + ")/" + site.db.at("DATABASE");
    std::filesystem::create_directories(rundir);
    std::filesystem::permissions(rundir, std::filesystem::perms::owner_all);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    reader_ = Spawn({"cat"}, &fa);
    posix_spawn_file_actions_destroy(&fa);
    close(out[0]);
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, site.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "KVT_RUNDIR=", 11) != 0) env.emplace_back(*e);
    }
    env.push_back("KVT_RUNDIR=" + rundir);
    pid_ = Spawn({site.server_bin, "--", "-c", dsn}, &fa, env);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    WaitForPath(rundir + "/svc/HEATREC/" + std::to_string(pid_), pid_, "heatrecsv", site.log);
  }
  ~Server() {
    Stop(pid_);
    Stop(reader_);  // ends by itself once the server has; waited for here
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  pid_t pid() const { return pid_; }
  pid_t reader() const { return reader_; }
  const std::string& rundir() const { return rundir_; }

 private:
  std::string rundir_;
  pid_t pid_ = -1;
  pid_t reader_ = -1;
};

// The relay on a Unix socket of its own, over TCP to the database.
class Relay {
 public:
  Relay(const Site& site, const std::string& socket) : socket_(socket) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, site.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_ = Spawn({site.relay_bin, socket, "127.0.0.1", site.db.at("PORT"), site.db.at("USER"),
                  site.db.at("PASSWORD"), site.db.at("DATABASE")},
                 &fa);
    posix_spawn_file_actions_destroy(&fa);
    WaitForPath(socket, pid_, "the relay", site.log);
  }
  ~Relay() {
    Stop(pid_);
    unlink(socket_.c_str());
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// Resident memory of a process in kB; -1 when it cannot be read.
inline long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace bench
