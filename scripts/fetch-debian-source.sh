#!/usr/bin/env bash
# Downloads the source package PACKAGE of Debian 12 (its .dsc, original tarballs and
# Debian's changes) into build/deps/apt/download, through an apt state of its own, so
# the machine's apt setup is left as it is. For the libraries the Windows builds make
# from Debian's sources (Debian ships them for the native build only).
# With --version first, it downloads nothing and prints the version the archive has,
# for callers that keep builds keyed by it.
set -euo pipefail
version_only=false
if [ "${1:-}" = --version ]; then version_only=true; shift; fi
package=$1
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$top/build/deps/apt
mkdir -p "$work/lists/partial" "$work/download"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
  > "$work/sources.list"
apt_opts=(-qq -o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$work/lists" -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update >/dev/null
if $version_only; then
  apt-cache "${apt_opts[@]}" showsrc "$package" | sed -n 's/^Version: //p' | sort -V | tail -n 1
  exit 0
fi
(cd "$work/download" && apt-get "${apt_opts[@]}" source --download-only "$package" >/dev/null)
