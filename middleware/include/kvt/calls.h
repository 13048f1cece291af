/*
 * ATMI: servers, service calls, typed buffers and errors.
 * Error numbers and reply values are the XATMI standard's.
 */
#ifndef KVT_CALLS_H
#define KVT_CALLS_H

#include <stdint.h>

#include "kvt/ubf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* tpreturn rval */
#define TPFAIL 0x00000001
#define TPSUCCESS 0x00000002

/* Flags */
#define TPNOBLOCK 0x00000001
#define TPSIGRSTRT 0x00000002
#define TPNOREPLY 0x00000004
#define TPNOTRAN 0x00000008
#define TPTRAN 0x00000010
#define TPNOTIME 0x00000020
#define TPGETANY 0x00000080
#define TPNOCHANGE 0x00000100

/* tperrno values */
#define TPMINVAL 0
#define TPEABORT 1
#define TPEBADDESC 2
#define TPEBLOCK 3
#define TPEINVAL 4
#define TPELIMIT 5
#define TPENOENT 6
#define TPEOS 7
#define TPEPERM 8
#define TPEPROTO 9
#define TPESVCERR 10
#define TPESVCFAIL 11
#define TPESYSTEM 12
#define TPETIME 13
#define TPETRAN 14
#define TPGOTSIG 15
#define TPERMERR 16
#define TPEITYPE 17
#define TPEOTYPE 18
#define TPERELEASE 19
#define TPEHAZARD 20
#define TPEHEURISTIC 21
#define TPEEVENT 22
#define TPEMATCH 23
#define TPEDIAGNOSTIC 24
#define TPEMIB 25
#define TPMAXVAL 26

#define XATMI_SERVICE_NAME_LENGTH 30
#define KVT_FNAME_LENGTH 31
#define KVT_CLIENTID_LENGTH 96

typedef struct {
  char clientdata[KVT_CLIENTID_LENGTH];
} CLIENTID;

/* What a service function receives for one call. */
typedef struct {
  char name[XATMI_SERVICE_NAME_LENGTH]; /* service called */
  char *data;                           /* request buffer, owned by the runtime */
  long len;
  long flags;
  int cd;
  long appkey;
  CLIENTID cltid;
  char fname[KVT_FNAME_LENGTH]; /* function name it was advertised under */
} TPSVCINFO;

/* The calling thread's last ATMI error number and the last reply's rcode. */
int *_kvt_tperrno_addr(void);
#define tperrno (*_kvt_tperrno_addr())
long *_kvt_tpurcode_addr(void);
#define tpurcode (*_kvt_tpurcode_addr())
char *tpstrerror(int err); /* static storage, never NULL */
/* What the calling thread's last ATMI failure was about, when the runtime can
 * say more than tpstrerror (such as the path it refused); "" otherwise. Valid
 * until the thread's next ATMI call. */
const char *kvt_errdetail(void);

/* Typed buffers. The only type is "UBF"; subtype is ignored. A size below 1024
 * gives 1024. tpalloc: NULL with TPENOENT for another type, TPEINVAL for a NULL
 * type or a size outside 0..2^31-1, TPEOS when memory is short. tprealloc keeps
 * the content; NULL with TPEINVAL when ptr is no live buffer from tpalloc or the
 * size is less than it uses (the buffer stays valid then). tpfree(NULL) does
 * nothing, and so does tpfree of any pointer that is no live buffer from tpalloc
 * (one freed or moved by tprealloc already, or memory of the caller's): freeing
 * twice is harmless, and neither call reads the memory of such a pointer. */
char *tpalloc(const char *type, const char *subtype, long size);
char *tprealloc(char *ptr, long size);
void tpfree(char *ptr);

/* Server main: reads its own options (those before "--"), calls init once
 * with argc and argv, serves until SIGTERM or SIGINT (ignoring SIGHUP
 * meanwhile), calls done. Either hook
 * may be NULL (none). Nothing of the server is visible before init returned 0:
 * services advertised in init are recorded, and the run directory, the socket
 * and the services' links are made after it; a server that fails or ends in
 * init leaves none of them. Returns 0 after a normal end, non-zero when the
 * server failed; init failing it (a result other than 0) included. Services and
 * callbacks all run on the calling thread, one at a time. While one call runs
 * longer than KVT_BUSYPASS milliseconds (default 1000; 0: never), a thread of
 * the runtime withdraws the server's offer of each service that another server
 * offers too and sends the requests for them waiting here to those servers,
 * unrun; the offers return when the call ends. Its options: -r DIR (the run
 * directory); -h or --help and --version print the usage or "PROGRAM (heatrec)
 * VERSION" on standard output and return 0 at once, before anything is started
 * or a hook called. */
int kvt_run_server(int argc, char **argv, int (*init)(int argc, char **argv), void (*done)(void));
/* kvt_run_server without hooks. */
int kvt_main(int argc, char **argv);

/* Service functions are C functions: one that lets an exception out breaks the
 * server. The service name and function name must be 1..29 and 1..30 bytes. */
int tpadvertise_full(const char *svcname, void (*func)(TPSVCINFO *), const char *fname);
/* What an entry advertised with tpext_advertise_ctx receives for one call:
 * TPSVCINFO's content with the texts where the runtime holds them (valid while
 * the call runs), and the pointer given when the service was advertised. */
typedef struct {
  const char *name;
  const char *fname;
  const char *cltid;
  char *data;
  long len;
  long flags;
  long appkey;
  int cd;
  void *ctx;
} KVT_SVCCALL;
/* tpadvertise_full for an entry that takes a KVT_SVCCALL. Advertising a
 * service again with the same entry, ctx and fname does nothing; with another,
 * TPEMATCH. */
int tpext_advertise_ctx(const char *svcname, void (*entry)(const KVT_SVCCALL *), void *ctx,
                        const char *fname);
int tpunadvertise(const char *svcname);
/* Servers on this machine other than this process that offer svcname now and
 * take calls from this user: their number, or -1 (TPEINVAL for a bad name,
 * TPEOS when the run directory cannot be trusted, kvt_errdetail naming it). */
int tpext_otherservers(const char *svcname);
/* Withdraws svcname as tpunadvertise does, but only while another server on
 * this machine offers it: 1 withdrawn, 0 kept because no other server offers
 * it, -1 on error (TPENOENT: not advertised here; TPEOS: the run directory
 * cannot be used, or another server's decision took over 2 s). Servers that
 * withdraw this way decide one after the other, so they never all withdraw at
 * once. A request that reaches this server for a service it no longer offers
 * is not run: its caller sends it to a server that offers it, or fails with
 * TPENOENT when there is none. tpadvertise_full offers it again. */
int tpext_unadvertise_shared(const char *svcname);
/* Inside a service call: how long its request waited in this server, whole,
 * before the call began (behind other calls, say), in milliseconds as the
 * runtime's coarse clock tells it (a few ms resolution); -1 outside a call. */
long tpext_callwait_ms(void);
/* Ends the current service call with its reply; outside a call it sets TPEPROTO. */
void tpreturn(int rval, long rcode, char *data, long len, long flags);

/* Server loop extensions. */
int tpext_addperiodcb(int secs, int (*p_periodcb)(void));
int tpext_delperiodcb(void);
int tpext_addpollerfd(int fd, uint32_t events, void *ptr1,
                      int (*p_pollevent)(int fd, uint32_t events, void *ptr1));
int tpext_delpollerfd(int fd);
int tpext_addb4pollcb(int (*p_b4pollcb)(void));
int tpext_delb4pollcb(void);

/* What this server's runtime has done for one service since kvt_main began. */
typedef struct {
  char name[XATMI_SERVICE_NAME_LENGTH];
  int offered;                  /* 1 while advertised here, 0 once withdrawn */
  unsigned long long calls;     /* requests run through the service */
  unsigned long long failed;    /* of those, answered TPFAIL */
  unsigned long long errors;    /* of those, answered TPESVCERR: no valid tpreturn */
  unsigned long long passed_on; /* arrived after it was withdrawn: its caller sent it on */
} KVT_SVCSTATS;

/* What this server's runtime holds now, and what it never ran. */
typedef struct {
  unsigned long long connections; /* client connections open */
  unsigned long long waiting;     /* whole requests received and not yet served */
  unsigned long long expired;     /* requests past their caller's time limit, never run */
  unsigned long long refused;     /* malformed requests; their connections were closed */
} KVT_SRVSTATS;

/* Fills *srv (unless NULL) and the first max entries of svcs with this
 * server's counters, services in the order they were first advertised since
 * kvt_main began. Returns the number of services (more than max when svcs is
 * too short), or -1 with TPEINVAL when max is negative or svcs NULL with max
 * above 0. Outside kvt_main everything is 0. */
int tpext_stats(KVT_SRVSTATS *srv, KVT_SVCSTATS *svcs, int max);

/* What this server works against (a database, say), for its status report:
 * the text is copied and shown to those who may ask for the report, so it must
 * hold no secret. NULL or "" reports none. Any thread, at any time; -1 with
 * TPEINVAL for a text over 1024 bytes. */
int tpext_settarget(const char *target);

/* What this server's runtime gave up since the process started, to keep
 * serving the others: counted and read by any thread, at any time. */
typedef struct {
  unsigned long long withdrawn_busy;    /* offers withdrawn while one call ran long */
  unsigned long long withdrawn_shared;  /* offers withdrawn by tpext_unadvertise_shared */
  unsigned long long closed_maxpending; /* connections closed at KVT_MAXPENDING */
  unsigned long long closed_fd_limit;   /* connections closed or refused at the descriptor limit */
} KVT_DROPSTATS;
void tpext_dropstats(KVT_DROPSTATS *out);

/* Client side. A call reaches any server on this machine that advertises svc.
 * TPESVCFAIL when the service answered TPFAIL: *odata still holds the reply.
 * TPENOENT when nobody serves svc. The run directory (KVT_RUNDIR, else
 * /tmp/kvt-<uid>) and its srv/, svc/ and svc/<svc> directories must be
 * directories of this user that group and others cannot write to, and a server
 * must run as this user or as root: otherwise nothing is sent, the call fails
 * with TPEOS and kvt_errdetail() names the path refused.
 * Threads may call at once: each thread keeps its own connection per service,
 * so calls from different threads never share a socket. */
int tpcall(const char *svc, char *idata, long ilen, char **odata, long *olen, long flags);
/* Call time limit in seconds for this thread's calls; 0 means none. */
int tpsettimeout(int secs);
int tpterm(void);

#ifdef __cplusplus
}
#endif

#endif
