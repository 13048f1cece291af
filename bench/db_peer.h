/* The benchmark's peer: the same prepared insert through libmariadb. */
#ifndef HEATREC_BENCH_DB_PEER_H
#define HEATREC_BENCH_DB_PEER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Connects over TCP and prepares `query` (four parameters: two date-times, a
   text and a double). Returns 0, or -1 with the error in `error`. */
int db_peer_open(const char* host, int port, const char* user, const char* password,
                 const char* database, const char* query, char* error, unsigned long error_size);
/* One execute with the current time (UTC) twice, `tag` and `temp`. Returns 0 or -1. */
int db_peer_exec(const char* tag, double temp);
const char* db_peer_error(void);
void db_peer_close(void);

#ifdef __cplusplus
}
#endif

#endif
