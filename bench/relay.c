/* The anchor of the end-to-end figures: a relay that costs nothing beyond the
   physical floor. It receives a request over a Unix socket, does the prepared
   insert through libmariadb (bench/db_peer.c) and sends the request back as the
   reply, one connection at a time, until it is killed.

     heatrec_relay SOCKET HOST PORT USER PASSWORD DATABASE

   A request is a 4-byte length (host order) and that many bytes: the temperature
   (a double) and the tag up to the end. The reply is the same bytes. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "db_peer.h"

#define MAX_REQUEST 4096

static const char kInsert[] = "INSERT INTO heatrec VALUES( ?, ?, ?, ? )";

/* Reads exactly n bytes; 0 when the peer left first. */
static int ReadAll(int fd, char* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    ssize_t r = recv(fd, buf + have, n - have, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    have += (size_t)r;
  }
  return 1;
}

static void Serve(int fd) {
  char buf[4 + MAX_REQUEST + 1];
  for (;;) {
    uint32_t len;
    double temp;
    if (!ReadAll(fd, buf, 4)) return;
    memcpy(&len, buf, 4);
    if (len < sizeof temp || len > MAX_REQUEST || !ReadAll(fd, buf + 4, len)) return;
    memcpy(&temp, buf + 4, sizeof temp);
    buf[4 + len] = '\0';
    if (db_peer_exec(buf + 4 + sizeof temp, temp) != 0) {
      fprintf(stderr, "heatrec_relay: %s\n", db_peer_error());
      return;
    }
    if (send(fd, buf, 4 + len, MSG_NOSIGNAL) != (ssize_t)(4 + len)) return;
  }
}

int main(int argc, char** argv) {
  char error[512] = "";
  struct sockaddr_un addr;
  int lfd;
  if (argc != 7) {
    fprintf(stderr, "usage: heatrec_relay SOCKET HOST PORT USER PASSWORD DATABASE\n");
    return 2;
  }
  if (db_peer_open(argv[2], atoi(argv[3]), argv[4], argv[5], argv[6], kInsert, error,
                   sizeof error) != 0) {
    fprintf(stderr, "heatrec_relay: %s\n", error);
    return 1;
  }
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof addr.sun_path) {
    fprintf(stderr, "heatrec_relay: socket path too long\n");
    return 1;
  }
  strcpy(addr.sun_path, argv[1]);
  unlink(argv[1]);
  lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0 || bind(lfd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(lfd, 8) != 0) {
    perror("heatrec_relay: listen");
    return 1;
  }
  for (;;) {
    int fd = accept(lfd, NULL, NULL);
    if (fd < 0) {
      if (errno == EINTR) continue;
      perror("heatrec_relay: accept");
      return 1;
    }
    Serve(fd);
    close(fd);
  }
}
