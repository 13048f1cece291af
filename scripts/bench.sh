#!/usr/bin/env bash
# Runs every benchmark of a build made with -DHEATREC_BENCH=ON against a private
# MariaDB started under the build directory, three times over (RUNS=N for
# another count), and prints one table: figure, ours, peer, ratio (medians over
# the runs), the ratio's range over the runs, target and a note (the range of
# the per-round ratios and the CPU per call of each process, from the median
# run). Stops everything it started.
#
#   [RUNS=N] bench.sh BUILD_DIR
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
rows=()    # figure|ours|peer|ratio|target|run|note
failed=()

# row FIGURE OURS PEER RATIO TARGET RUN [NOTE]
row() { rows+=("$1|$2|$3|$4|$5|$6|${7:-}"); }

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

# figures RUN NAME: the "@figure|name|ours|peer|ratio|target|note" lines of a run's NAME.txt.
figures() {
  while IFS='|' read -r _ figure ours peer ratio target note; do
    row "$figure" "$ours" "$peer" "$ratio" "$target" "$1" "$note"
  done < <(grep '^@figure|' "$results/run$1/$2.txt")
}

# The whole bench, RUNS times (3 unless set): each figure is the median of the
# runs, beside the range of its ratio over them.
runs=${RUNS:-3}
for ((r = 1; r <= runs; r++)); do
  echo "bench: run $r of $runs" >&2
  mkdir -p "$results/run$r"
  run "run$r/ipc" "$bin/ipc_bench" && figures "$r" ipc
  run "run$r/db" env HEATREC_BENCH_DB="$dbdir" "$bin/db_bench" && figures "$r" db
  # Ratios are medians of per-round ratios; the notes hold their range and
  # the CPU per call of each process.
  run "run$r/heatrec" "$bin/heatrec_bench" "$dbdir" && figures "$r" heatrec
  if run "run$r/ubf" "$bin/ubf_bench" --benchmark_color=false; then
    # "BM_Bget/2   18.3 ns   18.3 ns   40664701": name, time, unit, CPU time, unit, ...
    while read -r name _ _ cpu unit _; do
      row "UBF ${name#BM_} fields, CPU per call ($unit)" "$cpu" "-" "-" "-" "$r"
    done < <(grep '^BM_' "$results/run$r/ubf.txt")
  fi
done

# One line per figure, in the order first seen: medians over the runs, the
# ratio's range, and the note of the run whose ratio is the median.
summary() {
  printf '%s\n' "${rows[@]}" | awk -F'|' '
    function median(list,   a, n, i, j, t) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) {
        t = a[j]; a[j] = a[j - 1]; a[j - 1] = t
      }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    {
      f = $1
      if (!(f in seen)) { seen[f] = 1; order[++count] = f }
      ours[f] = ours[f] " " $2; peer[f] = peer[f] " " $3; ratio[f] = ratio[f] " " $4
      target[f] = $5; notes[f, $4] = $7; runs[f]++
      if (!(f in lo) || $4 + 0 < lo[f]) lo[f] = $4 + 0
      if (!(f in hi) || $4 + 0 > hi[f]) hi[f] = $4 + 0
    }
    END {
      for (k = 1; k <= count; k++) {
        f = order[k]
        if (ratio[f] ~ /^[ -]*$/) { m = "-"; range = "-" } else {
          m = sprintf("%.2f", median(ratio[f])); range = sprintf("%.2f-%.2f", lo[f], hi[f])
        }
        n = split(ratio[f], rs, " "); note = ""
        for (i = 1; i <= n; i++) if (sprintf("%.2f", rs[i]) == m) note = notes[f, rs[i]]
        if (note == "") note = notes[f, rs[1]]
        o = median(ours[f]); p = (peer[f] ~ /^[ -]*$/) ? "-" : median(peer[f])
        printf "%s|%s|%s|%s|%s|%s|%s runs; %s\n", f, o, p, m, range, target[f], runs[f], note
      }
    }'
}

echo
printf '%-66s %12s %12s %7s %11s  %-9s %-6s %s\n' figure ours peer ratio range target met note
printf '%.0s-' {1..170}
echo
while IFS='|' read -r figure ours peer ratio range target note; do
  met=
  if [[ $target =~ ^\>=\ ([0-9.]+)$ ]]; then
    met=$(awk -v r="$ratio" -v t="${BASH_REMATCH[1]}" 'BEGIN { print (r + 0 >= t + 0) ? "yes" : "MISSED" }')
  elif [[ $target =~ ^\<=\ ([0-9.]+) ]]; then
    met=$(awk -v r="$ratio" -v t="${BASH_REMATCH[1]}" 'BEGIN { print (r + 0 <= t + 0) ? "yes" : "MISSED" }')
  fi
  printf '%-66s %12s %12s %7s %11s  %-9s %-6s %s\n' "$figure" "$ours" "$peer" "$ratio" "$range" "$target" "$met" "$note"
done < <(summary)
echo
echo "ratio = ours / peer, the median of $runs runs of the whole bench (range: over the runs);"
echo "each benchmark's own output is in $results/runN"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "bench: failed: ${failed[*]}" >&2
  exit 1
fi
