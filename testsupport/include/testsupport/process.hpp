// Child processes for tests: run a program to completion with captured output,
// or keep one running (a server) and watch its output.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

struct ProcessResult {
  int exit_status = -1;  // -1 when ended by a signal or still running at the time limit
  int signal = 0;        // the signal that ended it, else 0
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Environment entries "NAME=value" are added to (or replace) the test's own.
using Env = std::vector<std::string>;

// Runs argv[0] (a path) with the given standard input, waits at most `limit`
// (then kills it) and returns its status and output.
ProcessResult Run(const std::vector<std::string>& argv, const std::string& input = "",
                  const Env& env = {}, std::chrono::milliseconds limit = 60s);

// A program kept running in the background; its standard output and error go to
// files that can be read while it runs. The destructor kills it if still alive.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Env& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // Waits for the end (killing it after `limit`) and returns status and output.
  ProcessResult Wait(std::chrono::milliseconds limit = 30s);
  std::string Out() const;
  std::string Err() const;
  // The file that standard output goes to, for readers that follow it as it grows.
  const std::string& OutPath() const { return out_path_; }
  // Waits until `text` appears in standard output (or error, when `in_err`).
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 30s, bool in_err = false);

 private:
  int pid_ = -1;
  bool reaped_ = false;
  ProcessResult result_;
  std::string out_path_;
  std::string err_path_;
};

// Directory of the running test executable (build/bin), where the programs are.
std::string BinDir();
// A fresh private directory under /tmp, removed by nobody: tests make them small.
std::string MakeTempDir(const std::string& prefix = "heatrec-test");
// A fresh private directory under /tmp that goes, with all it holds, with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "heatrec-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// The NAME=value lines of a file such as the env file the test database and
// cluster scripts write; lines without '=' are skipped, a later NAME wins.
// Empty when the file cannot be read.
std::map<std::string, std::string> ReadEnvFile(const std::string& path);

}  // namespace testsupport
