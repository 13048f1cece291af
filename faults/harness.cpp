/*
 * Drives the server, the database and the calling threads for the fault tests, and then compares
 * three records of what happened: the answers the callers got, the rows in the table and the lines
 * the server printed. The tag of a call joins the three, so tags must be unique within a test. A
 * RunDir has to exist before a server is started or a call is made, because it sets the directory
 * both use. Waiting is done by polling against a deadline, and a wait that runs out is reported as
 * a test failure or a false return.
 */
#include "harness.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "heatrec.fd.h"
#include "kvt/calls.h"
#include "testsupport/testdb.hpp"

namespace faults {
namespace {

const std::string kSourceDir = HEATREC_SOURCE_DIR;

}  // namespace

RunDir::RunDir() : path_(testsupport::MakeTempDir("heatrec-faults")) {
  // The variable belongs to the whole process, and a later RunDir replaces the value for the
  // test's own calls.
  setenv("KVT_RUNDIR", path_.c_str(), 1);
}

RunDir::~RunDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

testsupport::Env RunDir::Env() const {
  return {"KVT_RUNDIR=" + path_, "KVT_FIELDTBLS=" + kSourceDir + "/server/heatrec.fd"};
}

std::string Bin(const char* name) { return testsupport::BinDir() + "/" + name; }

void ResetTable() {
  testsupport::GetTestDb().Sql("DROP TABLE IF EXISTS heatrec;\n" +
                               testsupport::ReadFile(kSourceDir + "/server/schema.sql"));
}

bool WaitAdvertised(const RunDir& run, testsupport::Child& server,
                    std::chrono::milliseconds limit) {
  const std::string link = run.path() + "/svc/HEATREC/" + std::to_string(server.pid());
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline;) {
    if (std::filesystem::exists(link)) return true;
    // A server that has exited will not advertise any more, so the wait ends without using up the
    // limit.
    if (!server.Running()) return false;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::unique_ptr<testsupport::Child> StartServing(const RunDir& run, const std::string& dsn,
                                                 std::chrono::milliseconds limit) {
  auto server = std::make_unique<testsupport::Child>(
      std::vector<std::string>{Bin("heatrecsv"), "--", "-c", dsn}, run.Env());
  // A failed expectation does not return, so the caller still gets the child and can check Running
  // itself.
  EXPECT_TRUE(WaitAdvertised(run, *server, limit)) << server->Out() << server->Err();
  return server;
}

int CallHeatrec(const std::string& tag, int limit_secs, long* rcode) {
  struct Buffers {
    char* request = tpalloc("UBF", nullptr, 1024);
    char* reply = tpalloc("UBF", nullptr, 1024);
    ~Buffers() {
      tpfree(request);
      tpfree(reply);
      tpterm();
    }
  };
  // Each calling thread allocates its own buffers at its first call and reuses them; they are
  // freed, and the thread's session ended, when the thread exits. The reply is passed to tpcall by
  // address, so the destructor frees whatever pointer the last call left there.
  thread_local Buffers b;
  double temp = 21.5;
  if (CBchg(b.request, F_TAG, 0, const_cast<char*>(tag.c_str()), 0, BFLD_STRING) != 0 ||
      CBchg(b.request, F_TEMP, 0, reinterpret_cast<char*>(&temp), 0, BFLD_DOUBLE) != 0) {
    ADD_FAILURE() << "cannot build the request: " << Bstrerror(Berror);
    return TPESYSTEM;
  }
  long len = 0;
  tpsettimeout(limit_secs);
  const int err = tpcall("HEATREC", b.request, 0, &b.reply, &len, 0) == 0 ? 0 : tperrno;
  // Only a success or TPESVCFAIL comes with a reply from the service; for other errors the caller
  // gets 0 rather than a code left from an earlier call.
  if (rcode) *rcode = err == 0 || err == TPESVCFAIL ? tpurcode : 0;
  return err;
}

FrozenDatabase::FrozenDatabase() {
  const std::string pid_file = testsupport::GetTestDb().dir + "/mariadb.pid";
  pid_ = std::atoi(testsupport::ReadFile(pid_file).c_str());
  // atoi gives 0 for text without a number, and kill with 0 would stop the test's own process
  // group, so such a value is refused first.
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) {
    ADD_FAILURE() << "cannot stop the database server named in " << pid_file;
    pid_ = -1;
  }
}

FrozenDatabase::~FrozenDatabase() { Thaw(); }

void FrozenDatabase::Thaw() {
  if (pid_ > 0) kill(pid_, SIGCONT);
  // Forgetting the pid makes a second Thaw, such as the destructor's, do nothing.
  pid_ = -1;
}

std::map<std::string, int> RowsByTag() {
  std::map<std::string, int> rows;
  std::istringstream in(
      testsupport::GetTestDb().Sql("SELECT tag, COUNT(*) FROM heatrec GROUP BY tag;"));
  for (std::string line; std::getline(in, line);) {
    // The count is the last column, so splitting at the last tab keeps a tag whole whatever it
    // holds.
    auto tab = line.rfind('\t');
    if (tab != std::string::npos) rows[line.substr(0, tab)] = std::stoi(line.substr(tab + 1));
  }
  return rows;
}

int DatabasePid() {
  return std::atoi(testsupport::ReadFile(testsupport::GetTestDb().dir + "/mariadb.pid").c_str());
}

void KillDatabase() {
  const int pid = DatabasePid();
  ASSERT_GT(pid, 0) << "no database server to kill";
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Not our child: gone once its /proc entry is gone or a zombie.
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline;) {
    const std::string text = testsupport::ReadFile(stat);
    // The state letter follows the process name in parentheses, as in "4211 (name) Z 1". The name
    // may contain a parenthesis itself, hence the search from the end.
    const auto paren = text.rfind(')');
    if (text.empty() || (paren != std::string::npos && text.compare(paren, 4, ") Z ") == 0)) {
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the database server outlived SIGKILL";
}

namespace {

// The tags named by the server's lines that start with `prefix` followed by "tag = ".
std::multiset<std::string> TagsOfLines(const std::string& out, const std::string& prefix) {
  std::multiset<std::string> tags;
  const std::string start = prefix + "tag = ";
  for (size_t at = 0; (at = out.find(start, at)) != std::string::npos; at += start.size()) {
    // A match in the middle of a line is not a line of this kind. From "Outcome unknown,
    // reconcile: tag = a-0-7, ..." the tag taken is "a-0-7". The multiset keeps repeats, so that a
    // line printed twice shows in the size.
    if (at > 0 && out[at - 1] != '\n') continue;
    const size_t begin = at + start.size();
    tags.insert(out.substr(begin, out.find(',', begin) - begin));
  }
  return tags;
}

// The line the server printed after the tag line of `tag`.
std::string LineAfterTag(const std::string& out, const std::string& tag) {
  // The comma ends the tag: without it, a search for a-0-1 would also find a-0-10.
  auto at = out.find("tag = " + tag + ",");
  if (at == std::string::npos) return "";
  auto begin = out.find('\n', at);
  if (begin == std::string::npos) return "";
  auto end = out.find('\n', begin + 1);
  return out.substr(begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
}

}  // namespace

std::string SettledOut(const testsupport::Child& server) {
  std::string out = server.Out();
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    std::string now = server.Out();
    // Two equal snapshots 100 ms apart count as settled; output that keeps growing is returned as
    // it stands after about 5 seconds.
    if (now == out) break;
    out = std::move(now);
  }
  return out;
}

bool WaitLineAfterTag(const testsupport::Child& server, const std::string& tag,
                      std::chrono::milliseconds limit) {
  const std::string tag_line = "tag = " + tag + ",";
  for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
    const std::string out = server.Out();
    const auto at = out.find(tag_line);
    const auto begin = at == std::string::npos ? at : out.find('\n', at);
    // The first newline ends the tag line and the second ends the line after it, so a line still
    // being written does not count. The deadline is tested after the look, so even a limit of zero
    // looks once.
    if (begin != std::string::npos && out.find('\n', begin + 1) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

Tally CheckAnswersMatchRows(Callers& callers, testsupport::Child& server,
                            const std::string& label) {
  // Stop the callers before this check: a call still under way could store a row after the answers
  // were copied, and the last loop would report it as a row without an answer.
  const std::string server_out = SettledOut(server);
  const auto answers = callers.Answers();
  const auto rows = RowsByTag();
  const auto stored_lines = TagsOfLines(server_out, "Answer lost, reading stored: ");
  const auto unknown_lines = TagsOfLines(server_out, "Outcome unknown, reconcile: ");
  Tally t;
  std::set<std::string> called;
  for (const auto& a : answers) {
    called.insert(a.tag);
    auto it = rows.find(a.tag);
    const int stored = it == rows.end() ? 0 : it->second;
    ++t.calls;
    t.rows += stored;
    EXPECT_LE(stored, 1) << a.tag << " is stored twice";
    if (a.result == 0) {
      ++t.successes;
      EXPECT_EQ(stored, 1) << a.tag << " was answered with success";
      if (stored_lines.count(a.tag)) ++t.settled_stored;
      continue;
    }
    // With an unknown outcome either 0 or 1 row is right, so the call skips the check for no row;
    // the check against two rows has already been made.
    if (unknown_lines.count(a.tag)) {
      ++t.unknown;
      continue;
    }
    EXPECT_EQ(stored, 0) << a.tag
                         << " was answered with failure: " << LineAfterTag(server_out, a.tag);
  }
  // A lost answer settled as absent prints what any failure prints; the
  // client's log line tells it apart.
  const std::string log = server.Err();
  const std::string absent = " settled: 0 rows found\n";
  // These log lines are counted without looking at tags, so a lost answer of another call to the
  // same server is included.
  for (size_t at = 0; (at = log.find(absent, at)) != std::string::npos; at += absent.size()) {
    ++t.settled_absent;
  }
  // settled_stored counts only successful calls, so a stored line for a failed call, for a foreign
  // tag or printed twice makes the sizes differ.
  EXPECT_EQ(static_cast<int>(stored_lines.size()), t.settled_stored)
      << "every reading found after a lost answer belongs to a call answered with success";
  // Nothing else of these callers reached the table.
  for (const auto& [tag, n] : rows) {
    // The dash keeps prefix "run-1" from claiming a row of "run-10". rfind from position 0 tests
    // only the start of the tag.
    if (tag.rfind(callers.prefix() + "-", 0) == 0 && !called.count(tag)) {
      ADD_FAILURE() << tag << " is stored but no call of it was answered";
    }
  }
  std::printf(
      "%s: calls %d, successes %d, rows %d, settled as stored %d, settled as absent %d, "
      "unknown %d\n",
      label.c_str(), t.calls, t.successes, t.rows, t.settled_stored, t.settled_absent, t.unknown);
  return t;
}

namespace {
// The sleep keeps the session, and with it the table lock, alive for up to 300 seconds, and its
// text is the mark by which the session is found in the process list.
const char kHeld[] = "SELECT SLEEP(300) AS held";
}

TableHold::TableHold() {
  const auto& db = testsupport::GetTestDb();
  client_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
      "/bin/bash", kSourceDir + "/scripts/testdb.sh", "sql", db.dir, db.database, "-e",
      std::string("LOCK TABLES heatrec READ; ") + kHeld});
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline;) {
    // The sleep is sent after LOCK TABLES, so seeing it run means that the lock has been granted.
    if (SessionsRunning(kHeld) > 0) return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the table was not held: " << client_->Err();
}

TableHold::~TableHold() { Release(); }

void TableHold::Release() {
  if (!client_) return;
  // The session is killed in the database itself, which frees the lock without waiting for the
  // sleep to end; the client process is then waited for. Dropping client_ makes a further Release
  // return at once.
  std::istringstream ids(testsupport::GetTestDb().Sql(
      "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '" + std::string(kHeld) +
      "%';"));
  for (std::string id; std::getline(ids, id);) {
    if (!id.empty()) testsupport::GetTestDb().Sql("KILL " + id + ";");
  }
  client_->Wait(30s);
  client_.reset();
}

int SessionsRunning(const std::string& start) {
  // This query appears in the process list too, but its own text begins with SELECT COUNT(*), so
  // it is counted only if `start` matches that.
  return std::atoi(
      testsupport::GetTestDb()
          .Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '" + start +
               "%';")
          .c_str());
}

Callers::Callers(int threads, const std::string& prefix, int limit_secs, bool fresh_connections)
    : prefix_(prefix),
      limit_secs_(limit_secs),
      fresh_connections_(fresh_connections),
      answers_(static_cast<size_t>(threads)) {
  // answers_ already has one list per thread here and is never resized, so each thread can append
  // to the list at its index.
  for (int i = 0; i < threads; ++i) threads_.emplace_back(&Callers::Loop, this, i);
}

Callers::~Callers() { Stop(); }

void Callers::Stop() {
  // The flag is read between calls, so joining waits for the call each thread has under way. The
  // joinable test lets the destructor run after an explicit Stop.
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Callers::Loop(int index) {
  for (long seq = 0; !stop_; ++seq) {
    // Index and sequence make the tag unique: "run-2-15" is the sixteenth call of thread 2.
    std::string tag = prefix_ + "-" + std::to_string(index) + "-" + std::to_string(seq);
    if (fresh_connections_) tpterm();
    auto start = std::chrono::steady_clock::now();
    int result = CallHeatrec(tag, limit_secs_);
    auto end = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      answers_[static_cast<size_t>(index)].push_back(
          {tag, result, end, std::chrono::duration_cast<std::chrono::milliseconds>(end - start)});
    }
    // Failures come fast; a pause keeps their number (and the server's output) small.
    if (result != 0) std::this_thread::sleep_for(2ms);
  }
}

bool Callers::WaitEach(int result, int n, std::chrono::steady_clock::time_point since,
                       std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
    bool all = true;
    {
      std::lock_guard lock(mu_);
      for (const auto& list : answers_) {
        int seen = 0;
        for (const auto& a : list) {
          // Any nonzero `result` asks for failures of any kind. The default time_point as `since`
          // takes in all answers, and every thread must reach `n` by itself: 40 answers from one
          // thread do not make up for another's none.
          if (a.at >= since && (result == 0 ? a.result == 0 : a.result != 0)) ++seen;
        }
        all = all && seen >= n;
      }
    }
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<Callers::Answer> Callers::Answers() {
  std::lock_guard lock(mu_);
  std::vector<Answer> all;
  // The copy is grouped by thread, in call order within each, and not sorted by time across
  // threads.
  for (const auto& list : answers_) all.insert(all.end(), list.begin(), list.end());
  return all;
}

}  // namespace faults
