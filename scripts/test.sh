#!/usr/bin/env bash
# Sets up the machine, builds every preset and runs every test in one CTest run: the
# native tests, the same tests under the sanitizers and under wine64, the x86 build's
# tests in an emulated 64-bit guest (test win32.x86_guest), and the export checks of
# the x64 and x86 DLLs. Extra arguments go to ctest (e.g. -R frame).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
# The emulated guest of the x86 tests is made once (downloads, then an emulated boot
# that makes its wine prefix), beside the builds.
mkdir -p build
scripts/x86-guest.sh prepare > build/x86-guest-prepare.log 2>&1 &
guest=$!
scripts/build.sh
scripts/build.sh fuzz  # the fuzzers, each run for a bounded time (label fuzz)
wait "$guest" || { cat build/x86-guest-prepare.log >&2; echo "test: the x86 guest could not be made" >&2; exit 1; }

# One CTest tree over the builds, so one summary closes the run.
all=build/all
mkdir -p "$all"
{
  echo "# Runs the tests of every build of the kit."
  for preset in linux linux-asan win64 win32 fuzz; do echo "subdirs(\"../$preset\")"; done
} > "$all/CTestTestfile.cmake"

scripts/wine.sh start
trap 'scripts/wine.sh stop' EXIT
# The x86 guest's own summary line (CTest shows a passing test's output only with -V).
status=0
rm -f build/win32/x86-guest/report.txt
ctest --test-dir "$all" --output-on-failure --no-tests=error -j "$(nproc)" "$@" || status=$?
[ -f build/win32/x86-guest/report.txt ] && tail -n 1 build/win32/x86-guest/report.txt
exit "$status"
