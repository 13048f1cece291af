// What the fault tests share: heatrecsv in a run directory of its own, callers
// that keep calling HEATREC from threads of the test with unique tags and
// remember every answer, and the rows those tags left in the table.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/process.hpp"

namespace faults {

using namespace std::chrono_literals;

// A run directory for the middleware, removed with the object; the test's own
// calls (tpcall) go to it as well.
class RunDir {
 public:
  RunDir();
  ~RunDir();
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;

  const std::string& path() const { return path_; }
  testsupport::Env Env() const;

 private:
  std::string path_;
};

std::string Bin(const char* name);

// Drops and creates table heatrec.
void ResetTable();

// heatrecsv -- -c dsn, started and waited for until it advertises HEATREC (the
// test fails when it does not within `limit`).
std::unique_ptr<testsupport::Child> StartServing(const RunDir& run, const std::string& dsn,
                                                 std::chrono::milliseconds limit = 30s);
bool WaitAdvertised(const RunDir& run, testsupport::Child& server, std::chrono::milliseconds limit);

// The server's standard output once it has stopped growing for a while (at
// most a few seconds): a call's lines reach it milliseconds after the reply.
std::string SettledOut(const testsupport::Child& server);

// Waits until the server's standard output holds the whole line after the tag
// line of `tag`; false when `limit` passed first.
bool WaitLineAfterTag(const testsupport::Child& server, const std::string& tag,
                      std::chrono::milliseconds limit = 10s);

// No call of the tests may hang: a lost reply ends the call after this.
constexpr int kCallLimitSecs = 20;

// One call of HEATREC with this tag and 21.5 from the calling thread, with this
// time limit: 0 on success, else the tperrno of the failure (TPESVCFAIL: the
// service answered TPFAIL). *rcode, when given, receives the reply's rcode.
int CallHeatrec(const std::string& tag, int limit_secs = kCallLimitSecs, long* rcode = nullptr);

// The test database's server stopped by SIGSTOP (frozen: its connections stay
// open and nothing answers) until Thaw or the end of the object.
class FrozenDatabase {
 public:
  FrozenDatabase();
  ~FrozenDatabase();
  FrozenDatabase(const FrozenDatabase&) = delete;
  FrozenDatabase& operator=(const FrozenDatabase&) = delete;

  void Thaw();

 private:
  int pid_ = -1;
};

// Rows per tag in table heatrec.
std::map<std::string, int> RowsByTag();

// The process id of the private database server.
int DatabasePid();
// SIGKILL to the database server, and waits until it is gone.
void KillDatabase();

// Threads that call HEATREC one call after the other, each tag used once.
class Callers {
 public:
  struct Answer {
    std::string tag;
    int result;  // as CallHeatrec
    std::chrono::steady_clock::time_point at;
    std::chrono::milliseconds took;
  };

  // With `fresh_connections`, each call goes out on a new connection, so that
  // the calls of each thread spread over all the servers of HEATREC; else a
  // thread keeps to the server it first reached while that one serves.
  Callers(int threads, const std::string& prefix, int limit_secs = kCallLimitSecs,
          bool fresh_connections = false);
  ~Callers();  // stops them
  Callers(const Callers&) = delete;
  Callers& operator=(const Callers&) = delete;

  void Stop();
  // Waits until every thread has had `n` answers with `result` (0: success; -1:
  // any failure) after `since`; false when `limit` passed first.
  bool WaitEach(int result, int n, std::chrono::steady_clock::time_point since,
                std::chrono::milliseconds limit);
  // Every answer so far, of all threads.
  std::vector<Answer> Answers();
  // What every tag of these callers starts with.
  const std::string& prefix() const { return prefix_; }

 private:
  void Loop(int index);

  std::string prefix_;
  int limit_secs_;
  bool fresh_connections_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::vector<Answer>> answers_;
  std::vector<std::thread> threads_;
};

// What became of a run of calls, as the table and the server's output tell it.
struct Tally {
  int calls = 0;
  int successes = 0;
  int rows = 0;            // rows of the callers' tags
  int settled_stored = 0;  // answers lost, reading found: replied success
  int settled_absent = 0;  // answers lost, reading not found: replied failure
  int unknown = 0;         // answers lost, outcome unknown: replied failure
};

// Checks the callers' answers against the table: a call answered with success
// left exactly one row, a call answered with failure none (those whose outcome
// the server reported unknown excepted), and no other row of their tags exists.
// Counts, from the table and the server's output, and prints the tally under
// `label`.
Tally CheckAnswersMatchRows(Callers& callers, testsupport::Child& server, const std::string& label);

// A session of the database's own client that holds table heatrec with a read
// lock: readers go on, writers wait. Released by Release or on destruction.
class TableHold {
 public:
  TableHold();
  ~TableHold();
  TableHold(const TableHold&) = delete;
  TableHold& operator=(const TableHold&) = delete;

  void Release();

 private:
  std::unique_ptr<testsupport::Child> client_;
};

// Sessions of the database whose statement starts with `start`.
int SessionsRunning(const std::string& start);

}  // namespace faults
