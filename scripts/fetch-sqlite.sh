#!/usr/bin/env bash
# Makes SQLite's single-file source (sqlite3.c, sqlite3.h) from Debian's source
# package sqlite3 into build/deps/sqlite, for the Windows builds (Debian ships the
# library for the native build only). The package is unpacked with Debian's patches
# applied, its security fixes included; making the single file needs tclsh and a
# native C compiler. Downloaded by fetch-debian-source.sh; does nothing when the
# sources are there already.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest=$top/build/deps/sqlite
[ -f "$dest/sqlite3.c" ] && [ -f "$dest/sqlite3.h" ] && exit 0

work=$top/build/deps/apt
"$top/scripts/fetch-debian-source.sh" sqlite3
dsc=$(ls "$work"/download/sqlite3_*.dsc | sort -V | tail -n 1)

scratch=$top/build/deps/sqlite-work
rm -rf "$scratch"
mkdir -p "$scratch"
# apt has checked the files against the archive's signed index already; the .dsc's
# own signature needs the maintainers' keyring, which this machine does not carry.
dpkg-source --no-check -x "$dsc" "$scratch/src" >/dev/null
mkdir "$scratch/build"
(cd "$scratch/build" &&
 ../src/configure --disable-shared --disable-readline --disable-tcl >configure.log 2>&1 &&
 make sqlite3.c sqlite3.h >make.log 2>&1) || {
  echo "fetch-sqlite: making sqlite3.c failed; see $scratch/build/*.log" >&2
  exit 1
}
mkdir -p "$dest"
cp "$scratch/build/sqlite3.c" "$scratch/build/sqlite3.h" "$dest/"
cp "$scratch/src/VERSION" "$dest/VERSION"
rm -rf "$scratch"
echo "fetch-sqlite: SQLite $(cat "$dest/VERSION") sources in $dest"
