#!/usr/bin/env bash
# Times whole conversions of the sample pictures: the median wall time of
# several runs and the peak resident memory, for the converter as built and,
# with --reference, for the same converter on the plain search path.
#
#   cmake -B build -DVICFIT_BENCH=ON && cmake --build build
#   bench/whole_run.sh [--reference] [--runs N] [PICTURE ...]
#
# PICTURE is a name in tests/data (default: chelsea). Needs /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
reference=0
pictures=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --reference) reference=1; shift ;;
    *) pictures+=("$1"); shift ;;
  esac
done
[ ${#pictures[@]} -gt 0 ] || pictures=(chelsea)

binaries=(build/vicfit)
[ "$reference" = 1 ] && binaries+=(build/bench/vicfit_reference)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-28s %-10s %12s %12s\n' binary picture "median s" "peak KiB"
for binary in "${binaries[@]}"; do
  for picture in "${pictures[@]}"; do
    : > "$out/times"
    peak=0
    for _ in $(seq "$runs"); do
      /usr/bin/time -f '%e %M' -o "$out/time" "$binary" "tests/data/$picture" "$out/preview" "$out/out.prg" 2>/dev/null
      read -r seconds kib < "$out/time"
      echo "$seconds" >> "$out/times"
      [ "$kib" -gt "$peak" ] && peak=$kib
    done
    printf '%-28s %-10s %12s %12s\n' "$binary" "$picture" "$(median < "$out/times")" "$peak"
  done
done
