#!/usr/bin/env bash
# Sets up, builds and packs the kit as it is shipped: one ZIP per Windows architecture
# and a Linux tarball, collected in build/packages/.
#   scripts/package.sh [linux] [win64] [win32]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(linux win64 win32)
scripts/setup.sh
scripts/build.sh "${presets[@]}"
mkdir -p build/packages
for preset in "${presets[@]}"; do
  (cd "build/$preset" && cpack > cpack.log) || { cat "build/$preset/cpack.log"; exit 1; }
  cp "build/$preset"/packages/QUARNEL-* build/packages/
done
ls -l build/packages
