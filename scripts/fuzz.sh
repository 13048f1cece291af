#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for FUZZ_SECONDS (default 60) each,
# with a corpus kept under the build directory. Stops at the first crash, or at
# the first input that takes more than FUZZ_TIMEOUT seconds (default 5).
set -euo pipefail
build=${1:?usage: fuzz.sh BUILD_DIR}
seconds=${FUZZ_SECONDS:-60}
timeout=${FUZZ_TIMEOUT:-5}
shopt -s nullglob
targets=("$build"/bin/*_fuzz)
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz: no fuzz targets in $build/bin" >&2
  exit 1
fi
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus=$build/corpus/$name
  mkdir -p "$corpus"
  echo "== $name for ${seconds}s"
  "$t" -max_total_time="$seconds" -timeout="$timeout" -print_final_stats=1 "$corpus" 2>&1 |
    grep -E "stat::number_of_executed_units|ERROR|SUMMARY|Done|timeout" || true
  [[ ${PIPESTATUS[0]} -eq 0 ]] || { echo "fuzz: $name failed" >&2; exit 1; }
done
