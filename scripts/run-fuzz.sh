#!/bin/sh
# Runs every libFuzzer target in a build folder for a few seconds each.
set -eu
dir=${1:-build-fuzz}
secs=${2:-20}
found=0
for t in "$dir"/fuzz/*_fuzz; do
  [ -x "$t" ] || continue
  found=1
  echo "== $t ($secs s)"
  # A single input may take at most 25 s: a hang fails the run at once, not after 20 minutes.
  "$t" -max_total_time="$secs" -max_len=8192 -timeout=25 -print_final_stats=1
done
[ "$found" = 1 ] || echo "no fuzz targets"
