#!/bin/sh
# write_manpage.sh WRITER OUTPUT: writes the manual page that WRITER prints to
# OUTPUT, whole or not at all.
set -eu
writer=$1
out=$2
trap 'rm -f "$out.tmp"' EXIT
"$writer" >"$out.tmp"
if ! head -n 1 "$out.tmp" | grep -q '^\.TH '; then
  echo "write_manpage.sh: $writer wrote no manual page" >&2
  exit 1
fi
mv "$out.tmp" "$out"
