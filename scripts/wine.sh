#!/usr/bin/env bash
# Runs the kit's 64-bit Windows programs under wine64 in a private, quiet prefix.
#   scripts/wine.sh start      create the prefix if needed, start a persistent server
#   scripts/wine.sh run EXE .. run one program (the tests' cross-compiling emulator)
#   scripts/wine.sh stop       stop the server
# The prefix is $QUARNEL_WINEPREFIX, by default build/wine-prefix in the source tree.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${QUARNEL_WINEPREFIX:-$here/../build/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
loader=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver64

case "${1:-}" in
  start)
    mkdir -p "$WINEPREFIX"
    # The server and the prefix's background services start detached from every
    # pipe: a test runner waiting on their output would otherwise never finish.
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      # A missing prefix is made by its first program. The service manager started
      # while it is made keeps the bare environment of that moment (no TEMP, no user
      # folders) for every service it starts, so the server is left to end and the
      # prefix's services start again below with its full environment. (An explicit
      # `wineboot -i` here would start a second service manager beside the first.)
      "$loader" cmd /c exit </dev/null >/dev/null 2>&1
      "$server" -w </dev/null >/dev/null 2>&1
    fi
    "$server" -p </dev/null >/dev/null 2>&1 &
    "$loader" cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  run)
    shift
    exec "$loader" "$@"
    ;;
  stop)
    "$server" -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start | run PROGRAM [ARGS...] | stop" >&2
    exit 1
    ;;
esac
