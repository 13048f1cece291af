/*
 * A server written against the C interface alone, for the middleware's tests.
 *
 *   calls_testsrv [server options] [-- [--fail-init | --exit-init]]
 *
 * --fail-init: init fails before it advertises; --exit-init: init ends the
 * process with status 3 once it has advertised everything.
 *
 * Services (function name in brackets):
 *   ECHO [echo]         replies with the request
 *   SVCA, SVCB [whoami] reply with what the call information said: T_SVC, T_FNAME,
 *                       T_CLTID, T_FLAGS, T_APPKEY, and T_PID of this process
 *   FAIL [fail]         answers TPFAIL, rcode 42, with the request
 *   NORET [noret]       returns without tpreturn
 *   BADRVAL [badrval]   tpreturn with an rval that is neither TPSUCCESS nor TPFAIL
 *   SLOW [slow]         prints "slow start", waits T_SLEEP milliseconds, echoes
 *   WORK [work]         prints "work <T_DATA>" (written out at once), waits
 *                       T_SLEEP milliseconds, replies T_PID
 *   STATS [stats]       T_PERIODS, T_POLLS, T_B4POLLS: how often each callback ran
 *   PRINT [print]       prints T_DATA as a line on standard output, which it
 *                       leaves buffered, and echoes
 *   OFFERS [offers]     T_DATA "withdraw S" withdraws service S while another
 *                       server offers it (tpext_unadvertise_shared), "offer S"
 *                       advertises S again (SVCA or ECHO), anything else does
 *                       nothing; replies T_PID, T_COUNT (tpext_otherservers of S
 *                       before) and T_RESULT (what the call returned, or tperrno
 *                       when it failed, negated)
 * A periodic callback (every second) writes a byte into a pipe that a poller
 * reads. Lines on standard output: "tpreturn outside a call: <tperrno>",
 * "init done" when init succeeded, "ready" before the first poll (the services
 * are callable by then), "done" from the done hook.
 */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "kvt/calls.h"

#define FLD(type, no) Bmkfldid((type), (no))

static long g_periods, g_polls, g_b4polls;
static int g_pipe[2] = {-1, -1};

static void Say(const char* text) {
  printf("%s\n", text);
  fflush(stdout);
}

static void Echo(TPSVCINFO* svc) { tpreturn(TPSUCCESS, 0, svc->data, 0, 0); }

static void WhoAmI(TPSVCINFO* svc) {
  char* rep = tpalloc("UBF", NULL, 4096);
  long pid = (long)getpid();
  if (!rep) {
    tpreturn(TPFAIL, 1, NULL, 0, 0);
    return;
  }
  CBchg(rep, FLD(BFLD_STRING, 101), 0, svc->name, 0, BFLD_STRING);
  CBchg(rep, FLD(BFLD_STRING, 102), 0, svc->fname, 0, BFLD_STRING);
  CBchg(rep, FLD(BFLD_STRING, 103), 0, svc->cltid.clientdata, 0, BFLD_STRING);
  CBchg(rep, FLD(BFLD_LONG, 104), 0, (char*)&svc->flags, 0, BFLD_LONG);
  CBchg(rep, FLD(BFLD_LONG, 105), 0, (char*)&svc->appkey, 0, BFLD_LONG);
  CBchg(rep, FLD(BFLD_LONG, 106), 0, (char*)&pid, 0, BFLD_LONG);
  tpreturn(TPSUCCESS, 0, rep, 0, 0);
}

static void FailSvc(TPSVCINFO* svc) { tpreturn(TPFAIL, 42, svc->data, 0, 0); }

static void NoReturn(TPSVCINFO* svc) { (void)svc; }

static void BadRval(TPSVCINFO* svc) { tpreturn(99, 0, svc->data, 0, 0); }

static void Sleep(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0) {
    /* a signal cut the wait short: the call still takes its full time */
  }
}

static void Slow(TPSVCINFO* svc) {
  long ms = 0;
  if (svc->data) CBget(svc->data, FLD(BFLD_LONG, 107), 0, (char*)&ms, NULL, BFLD_LONG);
  Say("slow start");
  Sleep(ms);
  tpreturn(TPSUCCESS, 0, svc->data, 0, 0);
}

static void Work(TPSVCINFO* svc) {
  char text[200] = "", line[256];
  BFLDLEN len = sizeof text;
  long ms = 0, pid = (long)getpid();
  if (svc->data) {
    CBget(svc->data, FLD(BFLD_STRING, 108), 0, text, &len, BFLD_STRING);
    CBget(svc->data, FLD(BFLD_LONG, 107), 0, (char*)&ms, NULL, BFLD_LONG);
  }
  snprintf(line, sizeof line, "work %s", text);
  Say(line);
  Sleep(ms);
  CBchg(svc->data, FLD(BFLD_LONG, 106), 0, (char*)&pid, 0, BFLD_LONG);
  tpreturn(TPSUCCESS, 0, svc->data, 0, 0);
}

static void Stats(TPSVCINFO* svc) {
  char* rep = tpalloc("UBF", NULL, 1024);
  (void)svc;
  CBchg(rep, FLD(BFLD_LONG, 109), 0, (char*)&g_periods, 0, BFLD_LONG);
  CBchg(rep, FLD(BFLD_LONG, 110), 0, (char*)&g_polls, 0, BFLD_LONG);
  CBchg(rep, FLD(BFLD_LONG, 111), 0, (char*)&g_b4polls, 0, BFLD_LONG);
  tpreturn(TPSUCCESS, 0, rep, 0, 0);
}

/* Prints T_DATA, then takes T_SLEEP ms (if given) before it replies. */
static void Print(TPSVCINFO* svc) {
  char text[256] = "";
  BFLDLEN len = sizeof text;
  long ms = 0;
  struct timespec ts;
  if (svc->data) CBget(svc->data, FLD(BFLD_STRING, 108), 0, text, &len, BFLD_STRING);
  if (svc->data) CBget(svc->data, FLD(BFLD_LONG, 107), 0, (char*)&ms, NULL, BFLD_LONG);
  printf("%s\n", text);
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  while (ms > 0 && nanosleep(&ts, &ts) != 0) {
  }
  tpreturn(TPSUCCESS, 0, svc->data, 0, 0);
}

static void Offers(TPSVCINFO* svc) {
  char text[64] = "";
  BFLDLEN len = sizeof text;
  long pid = (long)getpid(), count = -1, result = 0;
  const char* name = NULL;
  if (svc->data) CBget(svc->data, FLD(BFLD_STRING, 108), 0, text, &len, BFLD_STRING);
  if (strncmp(text, "withdraw ", 9) == 0) name = text + 9;
  if (strncmp(text, "offer ", 6) == 0) name = text + 6;
  if (name) {
    count = tpext_otherservers(name);
    if (text[0] == 'w') {
      result = tpext_unadvertise_shared(name);
    } else if (strcmp(name, "SVCA") == 0) {
      result = tpadvertise_full(name, WhoAmI, "whoami");
    } else {
      result = tpadvertise_full(name, Echo, "echo");
    }
    if (result < 0) result = -(long)tperrno;
  }
  CBchg(svc->data, FLD(BFLD_LONG, 106), 0, (char*)&pid, 0, BFLD_LONG);
  CBchg(svc->data, FLD(BFLD_LONG, 112), 0, (char*)&result, 0, BFLD_LONG);
  CBchg(svc->data, FLD(BFLD_LONG, 113), 0, (char*)&count, 0, BFLD_LONG);
  tpreturn(TPSUCCESS, 0, svc->data, 0, 0);
}

static int OnPeriod(void) {
  char c = 'p';
  g_periods++;
  return write(g_pipe[1], &c, 1) == 1 ? 0 : -1;
}

static int OnPipe(int fd, uint32_t events, void* ptr1) {
  char c;
  if (ptr1 != (void*)&g_pipe || !(events & POLLIN)) return 0;
  if (read(fd, &c, 1) == 1) g_polls++;
  return 0;
}

static int BeforePoll(void) {
  if (g_b4polls++ == 0) Say("ready");
  return 0;
}

static int Init(int argc, char** argv) {
  int i, fail = 0, exit_in_init = 0, after = 0;
  char line[64];
  for (i = 1; i < argc; i++) {
    if (after && strcmp(argv[i], "--fail-init") == 0) fail = 1;
    if (after && strcmp(argv[i], "--exit-init") == 0) exit_in_init = 1;
    if (strcmp(argv[i], "--") == 0) after = 1;
  }
  tpreturn(TPSUCCESS, 0, NULL, 0, 0);
  snprintf(line, sizeof line, "tpreturn outside a call: %d", tperrno);
  Say(line);
  if (fail) {
    Say("init fails");
    return -1;
  }
  if (tpadvertise_full("ECHO", Echo, "echo") != 0 ||
      tpadvertise_full("SVCA", WhoAmI, "whoami") != 0 ||
      tpadvertise_full("SVCB", WhoAmI, "whoami") != 0 ||
      tpadvertise_full("FAIL", FailSvc, "fail") != 0 ||
      tpadvertise_full("NORET", NoReturn, "noret") != 0 ||
      tpadvertise_full("BADRVAL", BadRval, "badrval") != 0 ||
      tpadvertise_full("SLOW", Slow, "slow") != 0 ||
      tpadvertise_full("STATS", Stats, "stats") != 0 ||
      tpadvertise_full("PRINT", Print, "print") != 0 ||
      tpadvertise_full("OFFERS", Offers, "offers") != 0 ||
      tpadvertise_full("WORK", Work, "work") != 0) {
    Say(tpstrerror(tperrno));
    return -1;
  }
  if (pipe(g_pipe) != 0 || tpext_addperiodcb(1, OnPeriod) != 0 ||
      tpext_addpollerfd(g_pipe[0], POLLIN, &g_pipe, OnPipe) != 0 ||
      tpext_addb4pollcb(BeforePoll) != 0) {
    Say("cannot set up the callbacks");
    return -1;
  }
  if (exit_in_init) {
    Say("init exits");
    exit(3);
  }
  Say("init done");
  return 0;
}

static void Done(void) {
  if (g_pipe[0] >= 0) close(g_pipe[0]);
  if (g_pipe[1] >= 0) close(g_pipe[1]);
  Say("done");
}

int main(int argc, char** argv) { return kvt_run_server(argc, argv, Init, Done); }
