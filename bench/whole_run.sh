#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times whole conversions of the sample pictures on each search path, side by
# side: every round runs each path once, in turn, so that all of them see the
# same load. Prints each path's median wall time, its peak resident memory
# and the median of its per-round ratio to the first path.
#
#   cmake -B build -DVICFIT_BENCH=ON && cmake --build build -j
#   bench/whole_run.sh [--runs N] [--paths "avx512 avx2 plain"] [--cpu C] [PICTURE ...]
#
# PATH is plain, portable, avx2 or avx512 (build/bench/vicfit_path PATH), or
# vicfit for the converter as built, which takes the fastest path this CPU
# has. PICTURE is a name in tests/data (default: chelsea). --cpu pins every
# run to that core. Needs /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
paths=(vicfit)
pin=()
pictures=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --paths) read -r -a paths <<< "$2"; shift 2 ;;
    --cpu) pin=(taskset -c "$2"); shift 2 ;;
    *) pictures+=("$1"); shift ;;
  esac
done
[ ${#pictures[@]} -gt 0 ] || pictures=(chelsea)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

command_of() {
  if [ "$1" = vicfit ]; then echo build/vicfit; else echo "build/bench/vicfit_path $1"; fi
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-10s %-10s %10s %10s %12s\n' path picture "median s" "ratio" "peak KiB"
for picture in "${pictures[@]}"; do
  for path in "${paths[@]}"; do : > "$out/$path.times"; : > "$out/$path.ratios"; echo 0 > "$out/$path.peak"; done
  for _ in $(seq "$runs"); do
    first=""
    for path in "${paths[@]}"; do
      # shellcheck disable=SC2046
      "${pin[@]}" /usr/bin/time -f '%e %M' -o "$out/time" $(command_of "$path") \
        "tests/data/$picture" "$out/preview" "$out/out.prg" 2>/dev/null
      read -r seconds kib < "$out/time"
      echo "$seconds" >> "$out/$path.times"
      [ -n "$first" ] || first=$seconds
      awk -v a="$seconds" -v b="$first" 'BEGIN { printf "%.4f\n", a / b }' >> "$out/$path.ratios"
      [ "$kib" -gt "$(cat "$out/$path.peak")" ] && echo "$kib" > "$out/$path.peak"
    done
  done
  for path in "${paths[@]}"; do
    printf '%-10s %-10s %10s %10s %12s\n' "$path" "$picture" "$(median < "$out/$path.times")" \
      "$(median < "$out/$path.ratios")" "$(cat "$out/$path.peak")"
  done
done
