#!/usr/bin/env bash
# The pyramid table of docs/performance.md: the tool on synthetic DEMs of
# 4097² and 16385² points (bench/make_dem.py), both formats, on all cores
# and on one, the large one in parts (--memory 192: with the program's own
# 60 MB its peak stays under a quarter of the DEM's float32 size). Prints
# wall-clock seconds, peak resident memory, bytes and files of each run.
#   bash bench/pyramid_runs.sh build/default/gridmesh /scratch/folder
set -euo pipefail
tool=$(realpath "$1")
work=$2
here=$(dirname "$(realpath "$0")")
mkdir -p "$work"
cd "$work"
for n in 4097 16385; do
  [ -f "dem$n.tif" ] || /usr/bin/python3 "$here/make_dem.py" "$n" "dem$n.tif"
done
run() {
  local name=$1
  shift
  rm -rf "out-$name"
  /usr/bin/time -f "$name: %e s, %M KB peak" "$tool" "$@" -q -o "out-$name/"
  echo "$name: $(du -sb "out-$name" | cut -f1) bytes, $(find "out-$name" -type f | wc -l) files"
  rm -rf "out-$name"
}
cores=$(nproc)
for threads in "$cores" 1; do
  run "q4097-t$threads" dem4097.tif --pyramid quantized-mesh --threads "$threads"
  run "t4097-t$threads" dem4097.tif --pyramid 3dtiles --threads "$threads"
  run "q16385-t$threads" dem16385.tif --pyramid quantized-mesh --memory 192 --threads "$threads"
  run "t16385-t$threads" dem16385.tif --pyramid 3dtiles --memory 192 --threads "$threads"
done
