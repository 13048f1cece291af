/* The prepared insert through libmariadb, as a C program would write it: the
   current time read and broken down for each execute, bound as DATETIME. */
#include "db_peer.h"

#include <mysql.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

/* One connection and one statement per process, shared by the functions below: open must succeed
   before exec. */
static MYSQL* conn;
static MYSQL_STMT* stmt;

int db_peer_open(const char* host, int port, const char* user, const char* password,
                 const char* database, const char* query, char* error, unsigned long error_size) {
  conn = mysql_init(NULL);
  if (!mysql_real_connect(conn, host, user, password, database, (unsigned)port, NULL, 0)) {
    /* A failed open leaves its handles set, so db_peer_close is still needed to release them. */
    snprintf(error, error_size, "%s", mysql_error(conn));
    return -1;
  }
  stmt = mysql_stmt_init(conn);
  if (mysql_stmt_prepare(stmt, query, strlen(query)) != 0) {
    snprintf(error, error_size, "%s", mysql_stmt_error(stmt));
    return -1;
  }
  return 0;
}

int db_peer_exec(const char* tag, double temp) {
  struct timeval tv;
  struct tm tm;
  MYSQL_TIME now;
  MYSQL_BIND bind[4];
  unsigned long tag_len = strlen(tag);

  gettimeofday(&tv, NULL);
  gmtime_r(&tv.tv_sec, &tm);
  memset(&now, 0, sizeof now);
  /* struct tm counts years from 1900 and months from 0, while MYSQL_TIME holds calendar values:
     125 and 0 become 2025 and 1. */
  now.year = (unsigned)tm.tm_year + 1900;
  now.month = (unsigned)tm.tm_mon + 1;
  now.day = (unsigned)tm.tm_mday;
  now.hour = (unsigned)tm.tm_hour;
  now.minute = (unsigned)tm.tm_min;
  now.second = (unsigned)tm.tm_sec;
  now.second_part = (unsigned long)tv.tv_usec;
  now.time_type = MYSQL_TIMESTAMP_DATETIME;

  /* Zeroed binds have no is_null pointer, so every parameter is sent as non-NULL. */
  memset(bind, 0, sizeof bind);
  bind[0].buffer_type = MYSQL_TYPE_DATETIME;
  bind[0].buffer = &now;
  bind[1].buffer_type = MYSQL_TYPE_DATETIME;
  bind[1].buffer = &now;
  bind[2].buffer_type = MYSQL_TYPE_STRING;
  bind[2].buffer = (void*)tag;
  bind[2].buffer_length = tag_len;
  bind[2].length = &tag_len;
  bind[3].buffer_type = MYSQL_TYPE_DOUBLE;
  bind[3].buffer = &temp;
  /* The binds point at this call's locals, so they must be set again before each execute. */
  if (mysql_stmt_bind_param(stmt, bind) != 0) return -1;
  return mysql_stmt_execute(stmt) == 0 ? 0 : -1;
}

/* Once a statement exists its error is the relevant one; before that, only the connection has one. */
const char* db_peer_error(void) { return stmt ? mysql_stmt_error(stmt) : mysql_error(conn); }

void db_peer_close(void) {
  /* The statement goes before its connection. Clearing both lets a repeated close do nothing. */
  if (stmt) mysql_stmt_close(stmt);
  if (conn) mysql_close(conn);
  stmt = NULL;
  conn = NULL;
}
