#!/usr/bin/env bash
# Sets up the machine, builds the kit natively and shows the board status read
# through the board I/O library from the virtual board.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target board_status inpout >/dev/null
build/linux/bin/board_status
