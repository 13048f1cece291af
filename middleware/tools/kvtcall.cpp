// kvtcall: calls a service from the shell.
//
//   kvtcall [-f FILE] [-n N] SERVICE
//
// Reads the request buffer in the print format from standard input (or FILE),
// calls SERVICE and prints the reply in the same format. With -n, makes N calls
// on one connection and prints calls per second and latency percentiles instead.
// Exit status: 0 success, 1 the service answered TPFAIL (its reply is printed),
// 3 it answered TPFAIL with a non-zero rcode (heatrecsv: outcome unknown), 2
// any other error, with one line on standard error.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvt/calls.h"

namespace {

constexpr long kMaxRequest = 1L << 30;

// Asked for with -h, --help or --version as the first argument: on standard
// output, status 0, nothing called.
int Answer(const char* what) {
  if (std::strcmp(what, "--version") == 0) {
    std::printf("kvtcall (heatrec) %s\n", HEATREC_VERSION);
  } else {
    std::printf(
        "Usage: kvtcall [-f FILE] [-n N] SERVICE\n"
        "Calls SERVICE with the buffer read in the print format from standard input\n"
        "(or FILE) and prints the reply. Exit status: 0 success, 1 the service\n"
        "refused the request, 3 it failed with a non-zero rcode (heatrecsv: the\n"
        "outcome is unknown, the reading may be stored), 2 any other error.\n"
        "  -f FILE     read the request from FILE\n"
        "  -n N        make N calls and print their rate and latency instead\n"
        "  -h, --help  show this text\n"
        "  --version   show the version\n"
        "Environment: KVT_RUNDIR (the run directory), KVT_FIELDTBLS (field tables),\n"
        "KVT_CALLTIMEOUT (seconds a call waits for its reply, 60 by default; 0: no\n"
        "limit). See kvtcall(1).\n");
  }
  return 0;
}

int Usage(const char* why) {
  std::fprintf(stderr, "kvtcall: %s (usage: kvtcall [-f FILE] [-n N] SERVICE)\n", why);
  return 2;
}

bool ReadAll(const char* path, std::string* text) {
  FILE* f = path ? std::fopen(path, "rb") : stdin;
  if (!f) return false;
  char chunk[8192];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text->append(chunk, n);
  bool ok = !std::ferror(f);
  if (path) std::fclose(f);
  return ok;
}

// Builds the request from its printed form, growing the buffer until it fits.
char* ParseRequest(std::string& text, std::string* err) {
  long size = 4096;
  for (;;) {
    char* buf = tpalloc("UBF", nullptr, size);
    if (!buf) {
      *err = tpstrerror(tperrno);
      return nullptr;
    }
    if (text.empty()) return buf;
    FILE* f = fmemopen(text.data(), text.size(), "r");
    if (!f) {
      tpfree(buf);
      *err = std::strerror(errno);
      return nullptr;
    }
    int rc = Bextread(buf, f);
    int berr = Berror;
    std::fclose(f);
    if (rc == 0) return buf;
    tpfree(buf);
    if (berr != BNOSPACE || size >= kMaxRequest) {
      *err = Bstrerror(berr);
      // The usual cause of all, for whoever calls from a new shell.
      const char* tables = std::getenv("KVT_FIELDTBLS");
      if (berr == BBADNAME && (!tables || !*tables)) *err += " (KVT_FIELDTBLS is not set)";
      return nullptr;
    }
    size *= 2;
  }
}

// The text of the last call's failure, with what the runtime adds about it.
std::string CallFailure() {
  std::string text = tpstrerror(tperrno);
  const char* detail = kvt_errdetail();
  if (*detail) text = text + ": " + detail;
  return text;
}

// The exit status of a failed call: a service that answered TPFAIL with a
// non-zero rcode has said more than "refused" (heatrecsv: the outcome is
// unknown), which a script must be able to tell without parsing text.
int FailStatus() {
  if (tperrno != TPESVCFAIL) return 2;
  return tpurcode != 0 ? 3 : 1;
}

int CallError(const char* svc) {
  std::fprintf(stderr, "kvtcall: %s: %s\n", svc, CallFailure().c_str());
  return FailStatus();
}

int CallOnce(const char* svc, char* req) {
  char* rep = nullptr;
  long len = 0;
  int rc = tpcall(svc, req, 0, &rep, &len, 0);
  int err = tperrno;
  if (rc != 0 && err != TPESVCFAIL) {
    int status = CallError(svc);
    tpfree(rep);
    return status;
  }
  int status = rc == 0 ? 0 : FailStatus();
  if (rep && len > 0 && Bfprint(rep, stdout) != 0) {
    std::fprintf(stderr, "kvtcall: cannot print the reply: %s\n", Bstrerror(Berror));
    status = 2;
  }
  tpfree(rep);
  return status;
}

int CallRepeatedly(const char* svc, char* req, long n) {
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(n));
  char* rep = nullptr;
  long len = 0;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (tpcall(svc, req, 0, &rep, &len, 0) != 0) {
      int status = FailStatus();
      std::fprintf(stderr, "kvtcall: call %ld of %ld: %s: %s\n", i + 1, n, svc,
                   CallFailure().c_str());
      tpfree(rep);
      return status;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  tpfree(rep);
  std::sort(micros.begin(), micros.end());
  auto pct = [&micros](double p) {
    size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(micros.size())));
    return micros[i == 0 ? 0 : i - 1];
  };
  std::printf("calls: %ld\ncalls/s: %.0f\np50: %.1f us\np99: %.1f us\n", n,
              static_cast<double>(n) / secs, pct(0.50), pct(0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* file = nullptr;
  long count = 0;
  int opt;
  opterr = 0;
  if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0 ||
                   std::strcmp(argv[1], "--version") == 0)) {
    return Answer(argv[1]);
  }
  while ((opt = getopt(argc, argv, "+f:n:")) != -1) {
    if (opt == 'f') {
      file = optarg;
    } else if (opt == 'n') {
      char* end = nullptr;
      count = std::strtol(optarg, &end, 10);
      if (*end != '\0' || count <= 0) return Usage("-n needs a positive number");
    } else {
      return Usage(optopt == 'f' || optopt == 'n' ? "option needs a value" : "unknown option");
    }
  }
  if (optind != argc - 1) return Usage("one service name expected");
  const char* svc = argv[optind];

  std::string text;
  if (!ReadAll(file, &text)) {
    std::fprintf(stderr, "kvtcall: cannot read %s\n", file ? file : "standard input");
    return 2;
  }
  std::string err;
  char* req = ParseRequest(text, &err);
  if (!req) {
    std::fprintf(stderr, "kvtcall: bad request: %s\n", err.c_str());
    return 2;
  }
  int status = count > 0 ? CallRepeatedly(svc, req, count) : CallOnce(svc, req);
  tpfree(req);
  std::fflush(stdout);
  return status;
}
