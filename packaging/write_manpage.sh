#!/bin/sh
# write_manpage.sh SERVER OUTPUT: writes the manual page that SERVER writes
# itself with --create-manpage to OUTPUT, whole or not at all. The server
# answers it before it goes near a run directory or a database.
set -eu
server=$1
out=$2
trap 'rm -f "$out.tmp"' EXIT
"$server" -- --create-manpage >"$out.tmp"
if ! head -n 1 "$out.tmp" | grep -q '^\.TH '; then
  echo "write_manpage.sh: $server wrote no manual page" >&2
  exit 1
fi
mv "$out.tmp" "$out"
