#!/usr/bin/env bash
# Fetches the sources of Google Benchmark from Debian's source package into
# build/deps/benchmark, for the Windows builds (Debian ships the library for the
# native build only), downloaded by fetch-debian-source.sh. Does nothing when the
# sources are there already.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest=$top/build/deps/benchmark
[ -f "$dest/CMakeLists.txt" ] && exit 0

work=$top/build/deps/apt
"$top/scripts/fetch-debian-source.sh" benchmark
tarball=$(ls "$work"/download/benchmark_*.orig.tar.gz | head -n 1)
mkdir -p "$dest"
tar -xzf "$tarball" -C "$dest" --strip-components=1
echo "fetch-benchmark: Google Benchmark sources in $dest"
