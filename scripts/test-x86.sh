#!/usr/bin/env bash
# Sets up, builds the x86 build and runs every one of its test programs, whole, and
# its C example in the emulated 64-bit guest (scripts/x86-guest.sh). The README's
# test command runs the subset of tests/x86-guest/ci-programs.txt; this runs them all.
# Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
scripts/build.sh win32
scripts/x86-guest.sh prepare
status=0
rm -f build/win32/x86-guest/report.txt
QUARNEL_GUEST_SET=full ctest --test-dir build/win32 -R '^win32\.x86_guest$' "$@" || status=$?
[ -f build/win32/x86-guest/report.txt ] && cat build/win32/x86-guest/report.txt
exit "$status"
