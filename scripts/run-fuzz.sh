#!/bin/sh
# Runs every libFuzzer target in a build folder for a few seconds each and prints each one's
# rate (inputs run a second). A target's time goes two thirds to inputs of up to 8 KiB, which
# libFuzzer lengthens as they prove worth it, then a third to inputs of up to 256 KiB from the
# start (-len_control=0) on the corpus of the first part: faults that only large inputs reach
# (deep nesting, long frames) show there.
#   scripts/run-fuzz.sh [build folder] [seconds per target]
set -eu
dir=${1:-build-fuzz}
secs=${2:-20}
short=$((secs * 2 / 3))
[ "$short" -ge 1 ] || short=1
long=$((secs - short))
[ "$long" -ge 1 ] || long=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rates=""
found=0

# run <target> <seconds> <max length> [options...]: the target on its corpus; on a fault its
# whole output, else its final stats. Prints the rate.
run() {
  t=$1 s=$2 len=$3
  shift 3
  log="$work/log"
  # A single input may take at most 25 s: a hang fails the run at once, not after 20 minutes.
  if ! "$t" -max_total_time="$s" -max_len="$len" -timeout=25 -print_final_stats=1 "$@" \
    "$work/corpus" >"$log" 2>&1; then
    cat "$log" >&2
    echo "== $t failed" >&2
    exit 1
  fi
  grep '^stat::' "$log" >&2
  sed -n 's/^stat::average_exec_per_sec: *//p' "$log"
}

for t in "$dir"/fuzz/*_fuzz; do
  [ -x "$t" ] || continue
  found=1
  rm -rf "$work/corpus"
  mkdir "$work/corpus"
  echo "== $t ($short s up to 8 KiB, $long s up to 256 KiB)" >&2
  small=$(run "$t" "$short" 8192)
  large=$(run "$t" "$long" 262144 -len_control=0)
  rates="$rates$(printf '%-24s %12s %14s' "$(basename "$t")" "$small" "$large")
"
done
[ "$found" = 1 ] || { echo "no fuzz targets"; exit 0; }
echo "== inputs a second"
printf '%-24s %12s %14s\n' target "up to 8 KiB" "up to 256 KiB"
printf '%s' "$rates"
