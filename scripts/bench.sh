#!/usr/bin/env bash
# Runs every benchmark of a build made with -DHEATREC_BENCH=ON against a private
# MariaDB started under the build directory, and prints one table: figure, ours,
# peer, ratio, target and a note (the range of the per-slot ratios and the CPU
# per call of each process), all from this run. Stops everything it started.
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

# figures NAME: the "@figure|name|ours|peer|ratio|target|note" lines of results/NAME.txt.
figures() {
  while IFS='|' read -r _ figure ours peer ratio target note; do
    if [[ $figure == heatrecsv\ VmRSS* ]]; then
      row "$figure" "$ours" "$peer (before)" "$ratio" "$target" "$note"
    else
      row "$figure" "$ours" "$peer" "$ratio" "$target" "$note"
    fi
  done < <(grep '^@figure|' "$results/$1.txt")
}

run ipc "$bin/ipc_bench" && figures ipc
run db env HEATREC_BENCH_DB="$dbdir" "$bin/db_bench" && figures db

# Ratios are medians of per-slot ratios against the anchor; the notes hold
# their range and the CPU per call of each process.
run heatrec "$bin/heatrec_bench" "$dbdir" && figures heatrec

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
