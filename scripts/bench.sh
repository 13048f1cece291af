#!/usr/bin/env bash
# Runs every benchmark of a build made with -DHEATREC_BENCH=ON against a private
# MariaDB started under the build directory, and prints one table: figure, ours,
# peer, ratio, target and a note (for the end-to-end figures: the range of the
# per-slot ratios), all from this run. Stops everything it started.
#
#   bench.sh BUILD_DIR
#
# Each benchmark's own output is kept in BUILD_DIR/bench-results/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: bench.sh BUILD_DIR}" && pwd)
bin=$build/bin
dbdir=$build/benchdb
results=$build/bench-results

for prog in ipc_bench db_bench heatrec_bench heatrec_relay ubf_bench heatrecsv; do
  [[ -x $bin/$prog ]] || { echo "bench: $bin/$prog is not built" >&2; exit 1; }
done

cleanup() { "$root/scripts/testdb.sh" stop "$dbdir" >/dev/null 2>&1 || true; }
trap cleanup EXIT

rm -rf "$results"
mkdir -p "$results"
rows=()    # figure|ours|peer|ratio|target|note
failed=()

# row FIGURE OURS PEER RATIO TARGET [NOTE]
row() { rows+=("$1|$2|$3|$4|$5|${6:-}"); }

# run NAME COMMAND...: output to results/NAME.txt; false (and noted) when it fails.
run() {
  local name=$1
  shift
  echo "bench: running $name" >&2
  if ! "$@" >"$results/$name.txt" 2>"$results/$name.err"; then
    failed+=("$name")
    echo "bench: $name failed; the end of its output:" >&2
    tail -n 15 "$results/$name.txt" "$results/$name.err" >&2 || true
    return 1
  fi
}

echo "bench: starting a private MariaDB under $dbdir" >&2
"$root/scripts/testdb.sh" start "$dbdir" >/dev/null
# shellcheck disable=SC1091
source "$dbdir/env"
"$root/scripts/testdb.sh" sql "$dbdir" "$DATABASE" <"$root/server/schema.sql"

if run ipc "$bin/ipc_bench"; then
  # "raw ping-pong R round trips/s, empty call C calls/s, ratio X (target 0.95)"
  read -r raw call ratio < <(sed -n 's/.*raw ping-pong \([0-9.]*\) round trips\/s, empty call \([0-9.]*\) calls\/s, ratio \([0-9.]*\).*/\1 \2 \3/p' "$results/ipc.txt")
  row "empty service call vs raw Unix-socket ping-pong (calls/s)" "$call" "$raw" "$ratio" ">= 0.95"
fi

if run db env HEATREC_BENCH_DB="$dbdir" "$bin/db_bench"; then
  # "libmariadb P executes/s (..), ours O executes/s (..), ratio X (target 1.00)"
  read -r peer ours ratio < <(sed -n 's/.*libmariadb \([0-9.]*\) executes\/s.*, ours \([0-9.]*\) executes\/s.*, ratio \([0-9.]*\).*/\1 \2 \3/p' "$results/db.txt")
  row "prepared execute on BLACKHOLE vs libmariadb (executes/s)" "$ours" "$peer" "$ratio" ">= 1.00"
fi

if run heatrec "$bin/heatrec_bench" "$dbdir"; then
  # Ratios of the end-to-end figures are medians of per-slot ratios against
  # the relay; the CPU per call of each process is in heatrec.txt.
  while IFS='|' read -r _ figure ours peer ratio target note; do
    if [[ $figure == heatrecsv\ VmRSS* ]]; then
      row "$figure" "$ours" "$peer (before)" "$ratio" "$target" "$note"
    else
      row "$figure" "$ours" "$peer" "$ratio" "$target" "$note"
    fi
  done < <(grep '^@figure|' "$results/heatrec.txt")
fi

if run ubf "$bin/ubf_bench" --benchmark_color=false; then
  # "BM_Bget/2   18.3 ns   18.3 ns   40664701": name, time, unit, CPU time, unit, ...
  while read -r name _ _ cpu unit _; do
    row "UBF ${name#BM_} fields, CPU per call ($unit)" "$cpu" "-" "-" "-"
  done < <(grep '^BM_' "$results/ubf.txt")
fi

echo
printf '%-62s %12s %20s %7s  %-16s %-6s %s\n' figure ours peer ratio target met note
printf '%.0s-' {1..160}
echo
for r in "${rows[@]}"; do
  IFS='|' read -r figure ours peer ratio target note <<<"$r"
  met=
  if [[ $target =~ ^\>=\ ([0-9.]+)$ ]]; then
    met=$(awk -v r="$ratio" -v t="${BASH_REMATCH[1]}" 'BEGIN { print (r + 0 >= t + 0) ? "yes" : "MISSED" }')
  elif [[ $target =~ ^\<=\ ([0-9.]+) ]]; then
    met=$(awk -v r="$ratio" -v t="${BASH_REMATCH[1]}" 'BEGIN { print (r + 0 <= t + 0) ? "yes" : "MISSED" }')
  fi
  printf '%-62s %12s %20s %7s  %-16s %-6s %s\n' "$figure" "$ours" "$peer" "$ratio" "$target" "$met" "$note"
done
echo
echo "ratio = ours / peer; each benchmark's own output is in $results"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "bench: failed: ${failed[*]}" >&2
  exit 1
fi
