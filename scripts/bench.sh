#!/bin/sh
# Builds the release build (build-bench/, no sanitizers) and runs the benchmarks, which print their
# figures and ratios against a baseline measured in the same run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" || echo "Going on with what is installed." >&2

build="$root/build-bench"
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs"

for bench in "$build"/bin/*_bench; do
  echo "== $(basename "$bench")"
  "$bench"
done
