#!/usr/bin/env bash
# Builds the project in external/ against the heatrec that install.stage put
# under PREFIX_DIR, found once through the CMake package and once through
# pkg-config; runs its server and calls it with the installed kvtcall and with
# its own C client; runs its option-parsing program.
#
#   external_test.sh PREFIX_DIR LIBDIR SCRATCH_DIR C_COMPILER CXX_COMPILER [LAUNCHER]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/check.sh"
prefix_dir=$1 libdir=$2 scratch=$3 cc=$4 cxx=$5 launcher=${6:-}
fresh_dir "$scratch"

rundir=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill -KILL "$server_pid" 2>/dev/null; fi
  rm -rf "$rundir"
}
trap cleanup EXIT
export KVT_RUNDIR=$rundir KVT_FIELDTBLS=$here/external/greet.fd
kvtcall=$prefix_dir/bin/kvtcall

# run_case NAME WANT_STATUS WANT_LINE [ABSENT] -- COMMAND...: COMMAND (standard
# input from $input) exits with WANT_STATUS and prints the line WANT_LINE, and
# nowhere the text ABSENT.
input=
run_case() {
  local name=$1 want_status=$2 want_line=$3 absent=${4:-}
  shift 4
  [[ ${1:-} == -- ]] && shift
  local out status
  # Not a pipe: a program that reads none of its input must not fail the case
  # through printf's SIGPIPE.
  out=$(timeout 20 "$@" < <(printf '%b' "$input") 2>&1)
  status=$?
  if [[ $status -ne $want_status ]]; then
    fail "$name: status $status, wanted $want_status; output: $out"
  elif ! grep -qxF -- "$want_line" <<<"$out"; then
    fail "$name: no line \"$want_line\" in: $out"
  elif [[ -n $absent ]] && grep -qF -- "$absent" <<<"$out"; then
    fail "$name: \"$absent\" shown in: $out"
  else
    ok "$name"
  fi
}

start_server() {
  local bin=$1 log=$2
  "$bin" -- --greeting hi >"$log" 2>&1 &
  server_pid=$!
  local i
  for ((i = 0; i < 200; i++)); do
    grep -q "serving GREET" "$log" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "server did not start: $(cat "$log")"
  return 1
}

stop_server() {
  kill -TERM "$server_pid"
  local i
  for ((i = 0; i < 100; i++)); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      wait "$server_pid"
      check "server stops on SIGTERM with status 0" test $? -eq 0
      server_pid=
      return
    fi
    sleep 0.1
  done
  fail "server still running 10 s after SIGTERM"
}

for find in package pkg-config; do
  build=$scratch/$find
  if ! PKG_CONFIG_PATH=$prefix_dir/$libdir/pkgconfig \
    cmake -S "$here/external" -B "$build" -DHEATREC_FIND=$find \
      -DCMAKE_PREFIX_PATH="$prefix_dir" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
      >"$build.log" 2>&1 || ! cmake --build "$build" -j2 >>"$build.log" 2>&1; then
    fail "$find: external project does not build"
    cat "$build.log"
    continue
  fi
  ok "$find: external project builds"

  start_server "$build/greetsv" "$build/server.log" || continue
  #         name                        status  line            absent  command
  input='F_NAME\tworld\n'
  run_case "$find: kvtcall GREET" 0 $'F_GREETING\thi, world' "" -- "$kvtcall" GREET
  input='F_GREETING\tnone\n'
  run_case "$find: kvtcall GREET without a name" 1 $'F_GREETING\tnone' "" -- "$kvtcall" GREET
  run_case "$find: C client" 0 "hi, you" "" -- "$build/greetcall" you
  run_case "$find: options and connection string" 0 "dsn: rec@tcp(db1:3306)/heatrec?loc=Europe%2FBerlin" secret \
    -- "$build/connopts" -- -c 'rec:secret@tcp(db1:3306)/heatrec?loc=Europe%2FBerlin'
  run_case "$find: time zone database" 1 "error: unknown time zone Nowhere/City" "" \
    -- "$build/connopts" -- -c '/x?loc=Nowhere%2FCity'
  run_case "$find: --help" 0 "Usage of connopts:" "" -- "$build/connopts" -- --help
  run_case "$find: unknown option" 1 "Bad flag: --bogus" "" -- "$build/connopts" -- --bogus
  stop_server
done

finish
