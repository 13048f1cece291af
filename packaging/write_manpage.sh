#!/bin/sh
# write_manpage.sh SERVER OUTPUT: writes the manual page that SERVER writes
# itself with --create-manpage to OUTPUT, whole or not at all.
set -eu
server=$1
out=$2
# The server opens its socket before it reads its options: give it a run
# directory of its own, short enough for a socket path wherever the build is.
rundir=$(mktemp -d)
trap 'rm -rf "$rundir" "$out.tmp"' EXIT
KVT_RUNDIR=$rundir "$server" -- --create-manpage >"$out.tmp"
if ! head -n 1 "$out.tmp" | grep -q '^\.TH '; then
  echo "write_manpage.sh: $server wrote no manual page" >&2
  exit 1
fi
mv "$out.tmp" "$out"
