// The round trip of an empty service call against its floor: a raw Unix-socket
// ping-pong that moves the same bytes (request and reply frames of that call)
// between two processes, one write and one read on each side. The two run in
// short alternating slots (bench/slots.hpp); the figure is the median of the
// slots' ratios, with their range and the CPU per call of both sides. Both
// sides run on the same two CPUs, the client on one and the server on the
// other, so that the scheduler's placement of each pair is not what differs.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kvt/calls.h"
#include "slots.hpp"
#include "wire_sizes.hpp"

namespace {

constexpr char kService[] = "EMPTY";
constexpr char kClientId[] = "ipc-bench";
constexpr auto kSlot = std::chrono::milliseconds(300);
constexpr auto kWarm = std::chrono::milliseconds(100);
constexpr int kRounds = 15;

size_t g_request_bytes = 0;
size_t g_reply_bytes = 0;
int g_raw_fd = -1;
bench::CpuPair g_cpus;

void Empty(TPSVCINFO* svc) { tpreturn(TPSUCCESS, 0, svc->data, 0, 0); }

int InitEmpty(int, char**) { return tpadvertise_full(kService, Empty, "empty"); }

pid_t StartCallServer() {
  pid_t pid = fork();
  if (pid == 0) {
    bench::KeepToCpu(g_cpus.server);
    char name[] = "ipc_bench_server";
    char* argv[] = {name, nullptr};
    _exit(kvt_run_server(1, argv, InitEmpty, nullptr));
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
    bench::KeepToCpu(g_cpus.server);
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

std::vector<char> g_raw_request, g_raw_reply;

bool RawCall() {
  if (write(g_raw_fd, g_raw_request.data(), g_raw_request.size()) ==
          static_cast<ssize_t>(g_raw_request.size()) &&
      ReadFully(g_raw_fd, g_raw_reply.data(), g_raw_reply.size()))
    return true;
  std::fprintf(stderr, "ipc_bench: ping-pong peer gone\n");
  return false;
}

char* g_buf = nullptr;

bool EmptyCall() {
  long len = 0;
  if (tpcall(kService, g_buf, 0, &g_buf, &len, 0) == 0) return true;
  std::fprintf(stderr, "ipc_bench: tpcall: %s\n", tpstrerror(tperrno));
  return false;
}

}  // namespace

int main() {
  std::string rundir = "/tmp/kvt-ipc-bench-" + std::to_string(getpid());
  setenv("KVT_RUNDIR", rundir.c_str(), 1);
  setenv("KVT_CLIENTID", kClientId, 1);
  g_cpus = bench::PickCpuPair();
  bench::KeepToCpu(g_cpus.client);

  char* empty = tpalloc("UBF", nullptr, 1024);
  size_t used = static_cast<size_t>(Bused(reinterpret_cast<UBFH*>(empty)));
  tpfree(empty);
  // The calls have a time limit, so their frames carry a deadline.
  g_request_bytes = bench::RequestFrameBytes(std::strlen(kService), std::strlen(kClientId), used);
  g_reply_bytes = bench::ReplyFrameBytes(used);

  pid_t call_server = StartCallServer();
  pid_t raw_server = StartRawServer();
  // The call server is ready once a call goes through.
  char* probe = nullptr;
  long len = 0;
  int tries = 0;
  while (tpcall(kService, nullptr, 0, &probe, &len, 0) != 0 && ++tries < 500) usleep(10000);

  std::printf(
      "request frame %zu bytes, reply frame %zu bytes; client on CPU %d, servers on CPU %d\n",
      g_request_bytes, g_reply_bytes, g_cpus.client, g_cpus.server);
  g_raw_request.assign(g_request_bytes, 'q');
  g_raw_reply.resize(g_reply_bytes);
  g_buf = tpalloc("UBF", nullptr, 1024);
  const bench::Side raw{"ping-pong", RawCall, "peer", raw_server};
  const bench::Side call{"empty call", EmptyCall, "server", call_server};
  bench::Comparison c;
  // Warm both up, then compare.
  bench::Slot warm;
  const bool ok = bench::RunSlot(raw, kWarm, &warm) && bench::RunSlot(call, kWarm, &warm) &&
                  bench::Compare(raw, call, kRounds, kSlot, &c);
  if (ok) {
    bench::PrintFigure("empty service call vs raw Unix-socket ping-pong (calls/s)", ">= 0.95", raw,
                       call, c);
  }
  tpfree(g_buf);

  tpterm();
  close(g_raw_fd);
  kill(call_server, SIGTERM);
  waitpid(call_server, nullptr, 0);
  waitpid(raw_server, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(rundir, ec);
  return ok ? 0 : 1;
}
