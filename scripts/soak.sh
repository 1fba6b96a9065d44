#!/usr/bin/env bash
# The soak test: builds it in the sanitizer build and runs it (eight threads over the
# three libraries, the board's inputs changing underneath; see docs/reliability.md).
# Arguments go to the soak program: --calls-per-thread N (default 100000),
# --deadline-seconds S (default 600).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan --target soak
exec build/linux-asan/bin/soak "$@"
