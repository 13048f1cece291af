// The round trip of an empty service call against its floor: a raw Unix-socket
// ping-pong that moves the same bytes (request and reply frames of that call)
// between two processes, one write and one read on each side. Both run in the
// same process, one after the other, and the ratio of their rates is printed.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "calls/frame.hpp"
#include "kvt/atmi.h"
#include "ubf/wire.h"

namespace {

constexpr char kService[] = "EMPTY";
constexpr char kClientId[] = "ipc-bench";

size_t g_request_bytes = 0;
size_t g_reply_bytes = 0;
int g_raw_fd = -1;

void Empty(TPSVCINFO* svc) { tpreturn(TPSUCCESS, 0, svc->data, 0, 0); }

int InitEmpty(int, char**) { return tpadvertise_full(kService, Empty, "empty"); }

pid_t StartCallServer() {
  pid_t pid = fork();
  if (pid == 0) {
    char name[] = "ipc_bench_server";
    char* argv[] = {name, nullptr};
    G_tpsvrinit__ = InitEmpty;
    _exit(kvt_main(1, argv));
  }
  return pid;
}

bool ReadFully(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The peer of the ping-pong: reads one request's bytes, writes one reply's.
pid_t StartRawServer() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::vector<char> req(g_request_bytes), rep(g_reply_bytes, 'r');
    while (ReadFully(fds[1], req.data(), req.size())) {
      if (write(fds[1], rep.data(), rep.size()) != static_cast<ssize_t>(rep.size())) break;
    }
    _exit(0);
  }
  close(fds[1]);
  g_raw_fd = fds[0];
  return pid;
}

void BM_RawPingPong(benchmark::State& state) {
  std::vector<char> req(g_request_bytes, 'q'), rep(g_reply_bytes);
  for (auto _ : state) {
    if (write(g_raw_fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()) ||
        !ReadFully(g_raw_fd, rep.data(), rep.size())) {
      state.SkipWithError("ping-pong peer gone");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EmptyCall(benchmark::State& state) {
  char* buf = tpalloc("UBF", nullptr, 1024);
  long len = 0;
  for (auto _ : state) {
    if (tpcall(kService, buf, 0, &buf, &len, 0) != 0) {
      state.SkipWithError(tpstrerror(tperrno));
      break;
    }
  }
  tpfree(buf);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawPingPong)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_EmptyCall)->UseRealTime()->MinTime(0.5);

// Keeps each repetition's real time per iteration, so that the comparison can
// use the medians of runs interleaved in time: a busy neighbour then slows both.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred && r.run_type == Run::RT_Iteration && r.iterations > 0)
        seconds_[r.run_name.function_name].push_back(r.real_accumulated_time / r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double MedianSeconds(const std::string& name) {
    auto& v = seconds_[name];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string rundir = "/tmp/kvt-ipc-bench-" + std::to_string(getpid());
  setenv("KVT_RUNDIR", rundir.c_str(), 1);
  setenv("KVT_CLIENTID", kClientId, 1);

  char* empty = tpalloc("UBF", nullptr, 1024);
  size_t wire = static_cast<size_t>(kvt_ubf_wire_size(empty));
  tpfree(empty);
  // The calls have a time limit, so their frames carry a deadline.
  g_request_bytes = kvt::atmi::kRequestHeaderSize + kvt::atmi::kRequestDeadlineSize +
                    std::strlen(kService) + std::strlen(kClientId) + wire;
  g_reply_bytes = kvt::atmi::kReplyHeaderSize + wire;

  pid_t call_server = StartCallServer();
  pid_t raw_server = StartRawServer();
  // The call server is ready once a call goes through.
  char* probe = nullptr;
  long len = 0;
  int tries = 0;
  while (tpcall(kService, nullptr, 0, &probe, &len, 0) != 0 && ++tries < 500) usleep(10000);

  std::printf("request frame %zu bytes, reply frame %zu bytes\n", g_request_bytes, g_reply_bytes);
  // Unless told otherwise: repetitions in random order, compared by their medians.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=7";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (argc == 1) {
    args.push_back(repetitions);
    args.push_back(interleave);
  }
  int nargs = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&nargs, args.data());
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  double raw = reporter.MedianSeconds("BM_RawPingPong");
  double call = reporter.MedianSeconds("BM_EmptyCall");
  if (raw > 0 && call > 0) {
    std::printf(
        "medians: raw ping-pong %.0f round trips/s, empty call %.0f calls/s, "
        "ratio %.2f (target 0.95)\n",
        1 / raw, 1 / call, raw / call);
  }

  tpterm();
  close(g_raw_fd);
  kill(call_server, SIGTERM);
  waitpid(call_server, nullptr, 0);
  waitpid(raw_server, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(rundir, ec);
  return 0;
}
