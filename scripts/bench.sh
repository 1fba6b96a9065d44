#!/usr/bin/env bash
# Builds and runs the benchmarks natively and under wine64 (x64). Extra arguments go
# to every benchmark program (e.g. --benchmark_filter=bit_).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
scripts/build.sh linux win64 >/dev/null
benches=$(cd build/linux/bin && ls *_bench 2>/dev/null)
for bench in $benches; do
  echo "== $bench, native"
  build/linux/bin/$bench --benchmark_color=false "$@"
done
scripts/wine.sh start
trap 'scripts/wine.sh stop' EXIT
for bench in $benches; do
  echo "== $bench, wine64"
  scripts/wine.sh run build/win64/bin/$bench.exe --benchmark_color=false "$@"
done
