/* greetcall NAME: calls GREET and prints the greeting. */
#include <kvt/calls.h>
#include <kvt/ubf.h>
#include <stdio.h>

#include "greet.fd.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char* buf = tpalloc("UBF", NULL, 1024);
  if (!buf || CBchg((UBFH*)buf, F_NAME, 0, argv[1], 0, BFLD_STRING) != 0) return 2;
  long len = 0;
  /* The reply replaces the request in buf, and its address is passed because the call may move the
     buffer. */
  if (tpcall("GREET", buf, 0, &buf, &len, 0) != 0) {
    fprintf(stderr, "greetcall: %s\n", tpstrerror(tperrno));
    return 1;
  }
  char greeting[256];
  /* Goes in as the room available; a longer greeting makes Bget fail, giving exit status 2. */
  BFLDLEN size = sizeof greeting;
  if (Bget((UBFH*)buf, F_GREETING, 0, greeting, &size) != 0) return 2;
  printf("%s\n", greeting);
  tpfree(buf);
  return 0;
}
