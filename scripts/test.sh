#!/usr/bin/env bash
# Sets up the machine, builds every preset and runs every test in one CTest run: the
# native tests, the same tests under the sanitizers and under wine64, and the export
# checks of the x64 and x86 DLLs. Extra arguments go to ctest (e.g. -R frame).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
scripts/build.sh
scripts/build.sh fuzz  # the fuzzers, each run for a bounded time (label fuzz)

# One CTest tree over the builds, so one summary closes the run.
all=build/all
mkdir -p "$all"
{
  echo "# Runs the tests of every build of the kit."
  for preset in linux linux-asan win64 win32 fuzz; do echo "subdirs(\"../$preset\")"; done
} > "$all/CTestTestfile.cmake"

scripts/wine.sh start
trap 'scripts/wine.sh stop' EXIT
ctest --test-dir "$all" --output-on-failure --no-tests=error -j "$(nproc)" "$@"
