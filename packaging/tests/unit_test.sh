#!/usr/bin/env bash
# The systemd units of the unpacked package (install.package leaves it), without
# a running systemd: systemd-analyze rates each unit's exposure, and each unit's
# command line runs for real as systemd would run it (its user, its environment
# and environment file, its run directory and umask) against the private
# database, called by root and by the unit's user. The single unit runs under
# strace, and every system call it makes must pass the unit's SystemCallFilter;
# two instances of the template share HEATREC in one run directory.
#
# The unit's user is a scratch uid (the heatrec user exists only where the
# package was installed); /usr, /etc/heatrec and /run/heatrec are the unpacked
# tree and scratch folders.
#
#   unit_test.sh ROOT SCRATCH_DIR TESTDB_SH TESTDB_DIR SCHEMA
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/check.sh"
root=$1 scratch=$2 testdb=$3 testdb_dir=$4 schema=$5
if [[ $(id -u) -ne 0 ]]; then
  echo "skip: needs root to run the units' command lines as another user"
  exit 77
fi
for tool in systemd-analyze setpriv strace socat; do
  command -v $tool >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done
fresh_dir "$scratch"
chmod 0755 "$scratch"
uid=64999
units=$root/usr/lib/systemd/system

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
}
trap cleanup EXIT

# The unit as systemd-analyze reads it here: the programs of the unpacked tree.
for unit in heatrecsv.service heatrecsv@.service; do
  name=${unit/@./@a.}
  sed "s#=/usr/#=$root/usr/#" "$units/$unit" >"$scratch/$name"
  exposure=$(systemd-analyze security --offline=yes "$scratch/$name" 2>&1 |
    sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
  check "$unit: exposure ${exposure:-unknown} <= 2.0" \
    awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }'
done

# The private database, with a database of this test's own.
. "$testdb_dir/env"
database=heatrec_unit
{
  echo "DROP DATABASE IF EXISTS $database; CREATE DATABASE $database; USE $database;"
  cat "$schema"
} | "$testdb" sql "$testdb_dir" || { echo "FAIL: cannot create $database"; exit 1; }
connstring="$USER:$PASSWORD@tcp(127.0.0.1:$PORT)/$database"
rows() { echo "SELECT COUNT(*) FROM $database.heatrec WHERE tag LIKE '$1%'" | "$testdb" sql "$testdb_dir" -N; }

# /run as systemd has it (root's, closed to others) with the unit's
# RuntimeDirectory in it, made as RuntimeDirectoryMode says.
mkdir -m 0755 "$scratch/run" "$scratch/etc"
rundir=$scratch/run/heatrec
unit_value "$units/heatrecsv.service" RuntimeDirectoryMode >"$scratch/mode"
install -d -m "$(cat "$scratch/mode")" -o $uid -g $uid "$rundir"
mkdir -m 0755 "$scratch/etc/heatrec"

# local_path PATH: where a path that the unit names lies here.
local_path() {
  local p=$1
  p=${p/#\/usr\//$root/usr/}
  p=${p/#\/etc\/heatrec\//$scratch/etc/heatrec/}
  echo "${p/#\/run\/heatrec/$rundir}"
}

# start_unit UNIT INSTANCE LOG [WRAPPER...]: runs the command line of UNIT (with
# %i as INSTANCE) as the unit would, its output to LOG; the environment file is
# made as the postinst makes it, with the test's connection string, and with
# metrics on port $metrics_port where that is set, as an operator sets them.
started=
extra_env=()
metrics_port=
start_unit() {
  local unit=$1 instance=$2 log=$3
  shift 3
  local file=$units/$unit
  local envfile
  envfile=$(local_path "$(unit_value "$file" EnvironmentFile | sed "s/%i/$instance/")")
  install -m 0640 -o root -g $uid "$root/usr/share/heatrec/heatrecsv.env" "$envfile"
  sed -i "s#^HEATREC_CONNSTRING=.*#HEATREC_CONNSTRING='$connstring'#" "$envfile"
  [[ -n $metrics_port ]] &&
    sed -i "s|^#HEATREC_METRICS=.*|HEATREC_METRICS=127.0.0.1:$metrics_port|" "$envfile"
  local -a env=()
  local line
  while read -r line; do
    env+=("${line%%=*}=$(local_path "${line#*=}")")
  done < <(unit_value "$file" Environment)
  # systemd reads the file as root; its values are single-quoted words.
  local HEATREC_CONNSTRING HEATREC_METRICS=
  eval "$(grep -E '^HEATREC_(CONNSTRING|METRICS)=' "$envfile")"
  [[ -n $HEATREC_METRICS ]] && env+=("HEATREC_METRICS=$HEATREC_METRICS")
  local -a argv=()
  local word
  for word in $(unit_value "$file" ExecStart); do
    if [[ $word == '${HEATREC_CONNSTRING}' ]]; then
      argv+=("$HEATREC_CONNSTRING")
    else
      argv+=("$(local_path "$word")")
    fi
  done
  check "$unit runs as heatrec" test "$(unit_value "$file" User)" = heatrec
  (
    umask "$(unit_value "$file" UMask)"
    exec env -i "${env[@]}" "${extra_env[@]}" setpriv --reuid=$uid --regid=$uid --clear-groups --no-new-privs \
      --inh-caps=-all --bounding-set=-all "$@" "${argv[@]}" </dev/null >"$log" 2>&1
  ) &
  pids+=($!)
  started=$!
}

# servers_of_heatrec: how many servers offer HEATREC in the run directory.
servers_of_heatrec() { find "$rundir/svc/HEATREC" -mindepth 1 -maxdepth 1 -type l 2>/dev/null | wc -l; }
wait_servers() {
  local i
  for ((i = 0; i < 200; i++)); do
    (($(servers_of_heatrec) >= $1)) && return 0
    sleep 0.1
  done
  return 1
}

# call AS TAG: kvtcall of the package stores a reading, as root or as the unit's user.
call() {
  local as=$1 tag=$2
  local -a who=()
  [[ $as == heatrec ]] && who=(setpriv --reuid=$uid --regid=$uid --clear-groups)
  printf 'F_TAG\t%s\nF_TEMP\t21.5\n' "$tag" |
    env KVT_RUNDIR="$rundir" KVT_FIELDTBLS="$root/usr/share/heatrec/heatrec.fd" \
      timeout 20 "${who[@]}" "$root/usr/bin/kvtcall" HEATREC >"$scratch/call.out" 2>&1
}

# stop PID LOG [SERVER]: SIGTERM to the server (SERVER, else PID), and PID
# ends cleanly within 10 s.
stop() {
  local pid=$1 log=$2 server=${3:-$1} i
  kill -TERM "$server" 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  wait "$pid"
  check "server stopped on SIGTERM with status 0" test $? -eq 0
  check "server said so" grep -qxF "Server shutting down..." "$log"
}

# The single unit, each system call it makes traced. strace follows the
# server, which it starts as the unit's user, so it sees the server's calls
# only. It is told a notify socket and a watchdog period as systemd would tell
# it (the unit is Type=notify with WatchdogSec), so the filter sees those calls.
install -d -m 0700 -o $uid -g $uid "$scratch/trace.d"
trace=$scratch/trace.d/trace
notify=$scratch/notify.sock
socat -u UNIX-RECV:"$notify" OPEN:"$scratch/notified",creat,append &
pids+=($!)
for ((i = 0; i < 50; i++)); do [[ -S $notify ]] && break; sleep 0.1; done
chmod 0666 "$notify"
extra_env=(NOTIFY_SOCKET="$notify" WATCHDOG_USEC=400000)
start_unit heatrecsv.service "" "$scratch/single.log" strace -f -qq -o "$trace"
extra_env=()
single=$started
if wait_servers 1; then
  ok "heatrecsv.service's command line serves HEATREC"
  sleep 1
  check "the server told the notify socket it is ready" \
    grep -qF "READY=1" "$scratch/notified"
  check "the server pinged the watchdog" grep -qF "WATCHDOG=1" "$scratch/notified"
  for as in root heatrec; do
    call $as "unit-$as"
    status=$?
    check "kvtcall as $as stores a reading: $(cat "$scratch/call.out")" test $status -eq 0
  done
  check "the readings are rows" test "$(rows unit-)" -eq 2
  # The server is strace's child; its socket bears its process id.
  server=$(ls "$rundir/srv" | sed -n 's/^\([0-9]*\)\.sock$/\1/p' | head -n 1)
  stop "$single" "$scratch/single.log" "${server:-$single}"
  check "the server said it is stopping" grep -qF "STOPPING=1" "$scratch/notified"
else
  fail "heatrecsv.service's command line did not start: $(cat "$scratch/single.log")"
fi

# Every system call the server made passes the unit's filter: the sets it
# allows, less those it takes away again.
expand() {
  local name
  for name in "$@"; do
    systemd-analyze syscall-filter "$name" | tail -n +2 | sed -nE 's/^ +([-@a-z0-9_]+)$/\1/p' |
      while read -r s; do
        if [[ $s == @* ]]; then expand "$s" </dev/null; else echo "$s"; fi
      done
  done
}
allowed=() denied=()
while read -r value; do
  if [[ $value == ~* ]]; then denied+=(${value#\~}); else allowed+=($value); fi
done < <(unit_value "$units/heatrecsv.service" SystemCallFilter)
expand "${allowed[@]}" | sort -u >"$scratch/allowed"
expand "${denied[@]}" | sort -u >"$scratch/denied"
comm -23 "$scratch/allowed" "$scratch/denied" >"$scratch/passes"
sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$trace" 2>/dev/null | sort -u >"$scratch/made"
outside=$(comm -23 "$scratch/made" "$scratch/passes" | tr '\n' ' ')
made=$(wc -l <"$scratch/made")
check "$made system calls made, all within SystemCallFilter${outside:+; not: $outside}" \
  eval '((made > 20)) && test -z "$outside"'

# Two instances of the template share HEATREC in the one run directory. Each
# reads a file of its own, and so has metrics on a port of its own.
check "each instance of the template reads its own environment file" \
  grep -qx 'EnvironmentFile=/etc/heatrec/heatrecsv-%i.env' "$units/heatrecsv@.service"
# free_port: a loopback port nothing listens on now.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    ss -Htln "sport = :$p" | grep -q . || { echo $p; return; }
  done
}
# scrape PORT: the metrics served there, within 5 s.
scrape() {
  timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/$1 && printf "GET /metrics HTTP/1.0\r\n\r\n" >&3 && cat <&3' _ "$1"
}
metrics_port=$(free_port)
a_port=$metrics_port
start_unit heatrecsv@.service a "$scratch/a.log"
a=$started
until metrics_port=$(free_port) && ((metrics_port != a_port)); do :; done
b_port=$metrics_port
start_unit heatrecsv@.service b "$scratch/b.log"
b=$started
metrics_port=
if wait_servers 2; then
  ok "heatrecsv@a and heatrecsv@b both offer HEATREC in $rundir"
  for port in $a_port $b_port; do
    check "an instance serves its metrics on port $port" eval 'scrape $port | grep -q "^heatrec_build_info"'
  done
  failed=0
  for ((i = 0; i < 20; i++)); do call root "twin-$i" || failed=$((failed + 1)); done
  check "20 calls through both instances, $failed failed" test $failed -eq 0
  ((failed > 0)) && cat "$scratch/call.out"
  check "20 rows stored" test "$(rows twin-)" -eq 20
  stop "$a" "$scratch/a.log"
  stop "$b" "$scratch/b.log"
  for log in a b; do
    check "instance $log served some of the calls" grep -q "^Incoming request" "$scratch/$log.log"
  done
else
  fail "the template's instances do not both serve: $(cat "$scratch/a.log" "$scratch/b.log")"
fi
echo "DROP DATABASE $database" | "$testdb" sql "$testdb_dir"
finish
