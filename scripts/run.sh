#!/usr/bin/env bash
# Sets up the machine, shows the board status read natively by quarnelctl from the
# virtual board, then builds the 64-bit Windows kit and starts the operator's
# utility, QUARNEL_IO_Utility, on the virtual board under wine64.
#
# Without a display ($DISPLAY empty) the utility runs on a virtual one: the script
# leaves a screenshot of its window in build/screenshots/utility.png, closes the
# window and returns. On a real display the screenshot is taken the same way and the
# utility stays open until the operator closes it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

exe=build/win64/bin/QUARNEL_IO_Utility.exe
shot=build/screenshots/utility.png

# Starts the utility on the current display, waits for its window, takes the
# screenshot; on a virtual display ("virtual") closes it again with Escape.
on_display() {
  local kind=$1 utility window
  if [ "$kind" = "virtual" ]; then
    # A Wine virtual desktop draws the window frame, which a bare X server lacks.
    scripts/wine.sh run explorer /desktop=QUARNEL,1220x560 "$exe" </dev/null >/dev/null 2>&1 &
  else
    scripts/wine.sh run "$exe" </dev/null >/dev/null 2>&1 &
  fi
  utility=$!
  if ! window=$(timeout 60 xdotool search --sync --name 'QUARNEL' | head -1); then
    echo "run: the utility's window did not appear" >&2
    kill "$utility" 2>/dev/null || true
    return 1
  fi
  sleep 3  # let it paint
  import -window root "$shot"
  echo "run: screenshot in $shot"
  if [ "$kind" = "virtual" ]; then
    xdotool key --window "$window" Escape || true
    for _ in $(seq 50); do
      kill -0 "$utility" 2>/dev/null || break
      sleep 0.2
    done
    kill "$utility" 2>/dev/null || true
  fi
  wait "$utility" 2>/dev/null || true
}

if [ "${1:-}" = "--on-display" ]; then
  on_display "$2"
  exit
fi

scripts/setup.sh
# Native programs and the Wine ones share one virtual board through this file.
export QUARNEL_VBOARD_FILE="${QUARNEL_VBOARD_FILE:-/tmp/quarnel-vboard-$(id -u).bin}"
cmake --preset linux >/dev/null
cmake --build --preset linux --target quarnelctl inpout >/dev/null
build/linux/bin/quarnelctl status

cmake --preset win64 >/dev/null
cmake --build --preset win64 --target QUARNEL_IO_Utility QUARNEL_IO inpout >/dev/null
mkdir -p build/screenshots
scripts/wine.sh start
trap 'scripts/wine.sh stop' EXIT
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1400x800x24 -nolisten tcp" "$0" --on-display virtual
else
  on_display real
fi
