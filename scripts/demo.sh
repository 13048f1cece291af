#!/usr/bin/env bash
# Runs heatrecsv for real: a throwaway MariaDB, the table, the server under our
# middleware runtime, a few calls through kvtcall, the rows stored. Leaves nothing running.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bin=$build/bin
work=$build/demo
dbdir=$work/db

for prog in heatrecsv kvtcall; do
  if [[ ! -x $bin/$prog ]]; then
    echo "demo: $bin/$prog is not built yet" >&2
    exit 1
  fi
done

server_pid=
cleanup() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  "$root/scripts/testdb.sh" stop "$dbdir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$work"
echo "== starting a throwaway MariaDB"
"$root/scripts/testdb.sh" start "$dbdir"
# shellcheck disable=SC1091
source "$dbdir/env"
"$root/scripts/testdb.sh" sql "$dbdir" "$DATABASE" <"$root/server/schema.sql"

export KVT_FIELDTBLS=$root/server/heatrec.fd
export KVT_RUNDIR=$work/run
dsn="$USER:$PASSWORD@tcp(127.0.0.1:$PORT)/$DATABASE"

echo
echo "== starting: heatrecsv -- -c '$dsn'"
"$bin/heatrecsv" -- -c "$dsn" >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  grep -q "Connected to DB ok" "$work/server.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
sleep 0.3

call() {
  local title=$1 request=$2 status=0
  echo
  echo "== kvtcall HEATREC   # $title"
  printf '%s' "$request" | sed 's/^/   > /'
  printf '%s' "$request" | "$bin/kvtcall" HEATREC >"$work/reply" 2>&1 || status=$?
  sed 's/^/   < /' "$work/reply"
  echo "   exit status $status ($([[ $status == 0 ]] && echo success || echo failure))"
}

call "a good reading" $'F_TAG\tboiler-1\nF_TEMP\t21.5\n'
call "another sensor" $'F_TAG\tattic\nF_TEMP\t-3.25\n'
call "no temperature: refused" $'F_TAG\tcellar\n'

kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=

echo
echo "== what the server printed"
sed 's/^/   | /' "$work/server.out"
echo
echo "== rows in table heatrec"
"$root/scripts/testdb.sh" sql "$dbdir" --table "$DATABASE" -e "SELECT * FROM heatrec"
