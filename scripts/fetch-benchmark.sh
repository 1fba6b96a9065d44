#!/usr/bin/env bash
# Fetches the sources of Google Benchmark from Debian's source package into
# build/deps/benchmark, for the Windows builds (Debian ships the library for the
# native build only). Uses a private apt state, so the machine's apt setup is left as
# it is. Does nothing when the sources are there already.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest=$top/build/deps/benchmark
[ -f "$dest/CMakeLists.txt" ] && exit 0

work=$top/build/deps/apt
mkdir -p "$work/lists/partial" "$work/download"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
  > "$work/sources.list"
apt_opts=(-qq -o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$work/lists" -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update >/dev/null
(cd "$work/download" && apt-get "${apt_opts[@]}" source --download-only benchmark >/dev/null)
tarball=$(ls "$work"/download/benchmark_*.orig.tar.gz | head -n 1)
mkdir -p "$dest"
tar -xzf "$tarball" -C "$dest" --strip-components=1
echo "fetch-benchmark: Google Benchmark sources in $dest"
