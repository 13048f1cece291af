#include "harness.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "heatrec.fd.h"
#include "kvt/atmi.h"
#include "testsupport/testdb.hpp"

namespace faults {
namespace {

const std::string kSourceDir = HEATREC_SOURCE_DIR;

}  // namespace

RunDir::RunDir() : path_(testsupport::MakeTempDir("heatrec-faults")) {
  setenv("KVT_RUNDIR", path_.c_str(), 1);
}

RunDir::~RunDir() {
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
    if (!server.Running()) return false;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::unique_ptr<testsupport::Child> StartServing(const RunDir& run, const std::string& dsn,
                                                 std::chrono::milliseconds limit) {
  auto server = std::make_unique<testsupport::Child>(
      std::vector<std::string>{Bin("heatrecsv"), "--", "-c", dsn}, run.Env());
  EXPECT_TRUE(WaitAdvertised(run, *server, limit)) << server->Out() << server->Err();
  return server;
}

int CallHeatrec(const std::string& tag, int limit_secs) {
  struct Buffers {
    char* request = tpalloc("UBF", nullptr, 1024);
    char* reply = tpalloc("UBF", nullptr, 1024);
    ~Buffers() {
      tpfree(request);
      tpfree(reply);
      tpterm();
    }
  };
  thread_local Buffers b;
  double temp = 21.5;
  if (CBchg(b.request, F_TAG, 0, const_cast<char*>(tag.c_str()), 0, BFLD_STRING) != 0 ||
      CBchg(b.request, F_TEMP, 0, reinterpret_cast<char*>(&temp), 0, BFLD_DOUBLE) != 0) {
    ADD_FAILURE() << "cannot build the request: " << Bstrerror(Berror);
    return TPESYSTEM;
  }
  long len = 0;
  tpsettimeout(limit_secs);
  return tpcall("HEATREC", b.request, 0, &b.reply, &len, 0) == 0 ? 0 : tperrno;
}

FrozenDatabase::FrozenDatabase() {
  const std::string pid_file = testsupport::GetTestDb().dir + "/mariadb.pid";
  pid_ = std::atoi(testsupport::ReadFile(pid_file).c_str());
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) {
    ADD_FAILURE() << "cannot stop the database server named in " << pid_file;
    pid_ = -1;
  }
}

FrozenDatabase::~FrozenDatabase() { Thaw(); }

void FrozenDatabase::Thaw() {
  if (pid_ > 0) kill(pid_, SIGCONT);
  pid_ = -1;
}

std::map<std::string, int> RowsByTag() {
  std::map<std::string, int> rows;
  std::istringstream in(
      testsupport::GetTestDb().Sql("SELECT tag, COUNT(*) FROM heatrec GROUP BY tag;"));
  for (std::string line; std::getline(in, line);) {
    auto tab = line.rfind('\t');
    if (tab != std::string::npos) rows[line.substr(0, tab)] = std::stoi(line.substr(tab + 1));
  }
  return rows;
}

Callers::Callers(int threads, const std::string& prefix, int limit_secs)
    : prefix_(prefix), limit_secs_(limit_secs), answers_(static_cast<size_t>(threads)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back(&Callers::Loop, this, i);
}

Callers::~Callers() { Stop(); }

void Callers::Stop() {
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Callers::Loop(int index) {
  for (long seq = 0; !stop_; ++seq) {
    std::string tag = prefix_ + "-" + std::to_string(index) + "-" + std::to_string(seq);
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
  for (const auto& list : answers_) all.insert(all.end(), list.begin(), list.end());
  return all;
}

}  // namespace faults
