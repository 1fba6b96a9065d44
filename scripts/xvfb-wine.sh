#!/usr/bin/env bash
# Runs one 64-bit Windows program under wine64 on a virtual display of its own: the
# cross-compiling emulator of the tests that open windows. The prefix's server must
# be running (scripts/wine.sh start), as for every wine test.
#
# Xvfb picks a free display number itself (-displayfd), so runs started at the same
# moment, from this test run or another one, never share a display.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
number=$(mktemp)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$number" </dev/null >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -f "$number"' EXIT
for _ in $(seq 200); do
  [ -s "$number" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.05
done
display=$(head -n1 "$number")
if [ -z "$display" ]; then
  echo "xvfb-wine: the virtual display did not start" >&2
  exit 1
fi
DISPLAY=:$display "$here/wine.sh" run "$@"
