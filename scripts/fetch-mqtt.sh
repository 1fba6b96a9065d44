#!/usr/bin/env bash
# Builds the MQTT client library of quarneld's Windows x64 build: OpenSSL and
# libmosquitto as static libraries for x86_64-w64-mingw32, from Debian's source
# packages `openssl` and `mosquitto` with Debian's patches applied (security fixes
# included). Debian ships both for the native build only.
#
# The builds live outside the clone, in a cache keyed by the Debian version:
#   ${QUARNEL_DEPS_CACHE:-$HOME/.cache/quarnel-deps}/<package>-<version>-x86_64-w64-mingw32/
#     include/  lib/  VERSION
# Each is installed into a scratch folder and renamed into place at the end, so an
# interrupted build leaves no half cache: a present folder means done. The folders of
# this version are written to build/deps/mqtt-x86_64-w64-mingw32.cmake, which
# cmake/QuarnelDeps.cmake reads.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
triple=x86_64-w64-mingw32
cache=${QUARNEL_DEPS_CACHE:-$HOME/.cache/quarnel-deps}
jobs=$(nproc)
[ "$jobs" -le 2 ] || jobs=2  # the machines are shared: two jobs at most
work=$top/build/deps/apt
mkdir -p "$cache"

# Unpacks PACKAGE's source, with Debian's patches, into $2.
unpack() {
  "$top/scripts/fetch-debian-source.sh" "$1"
  local dsc
  dsc=$(ls "$work/download/$1"_*.dsc | sort -V | tail -n 1)
  # apt has checked the files against the archive's signed index already; the .dsc's
  # own signature needs the maintainers' keyring, which this machine does not carry.
  dpkg-source --no-check -x "$dsc" "$2" >/dev/null
}

# ---- OpenSSL -------------------------------------------------------------------------
openssl_version=$("$top/scripts/fetch-debian-source.sh" --version openssl)
openssl_dir=$cache/openssl-$openssl_version-$triple
if [ ! -d "$openssl_dir" ]; then
  scratch=$(mktemp -d "$cache/.openssl-XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  echo "fetch-mqtt: building OpenSSL $openssl_version for $triple (several minutes)"
  start=$(date +%s)
  unpack openssl "$scratch/src"
  # Static libraries only. No engines, no loadable providers (everything the service
  # needs is in the default provider: TLS 1.2 and 1.3, X.509 verification), no legacy
  # ciphers; no apps, tests or docs are built (build_libs; OpenSSL 3.0 has no no-docs).
  # The folder OpenSSL reads its configuration from is compiled in: the one of
  # OpenSSL's own Windows builds, which only administrators can write (the MinGW
  # default, /usr/local/ssl, is C:\usr\local\ssl there, which any user can make).
  # Installed with DESTDIR into the scratch folder, the prefix being the final one.
  (cd "$scratch/src" &&
   ./Configure mingw64 no-shared no-tests no-engine no-module no-legacy \
     --cross-compile-prefix=$triple- --prefix="$openssl_dir" --libdir=lib \
     "--openssldir=C:/Program Files/Common Files/SSL" \
     >"$scratch/configure.log" 2>&1 &&
   make -j"$jobs" build_libs >"$scratch/make.log" 2>&1 &&
   make install_dev DESTDIR="$scratch/dest" >"$scratch/install.log" 2>&1) || {
    echo "fetch-mqtt: building OpenSSL failed; see $scratch/*.log" >&2
    trap - EXIT
    exit 1
  }
  mv "$scratch/dest$openssl_dir" "$scratch/install"
  # The libraries and headers only: install_dev also puts pkg-config and CMake files.
  rm -rf "$scratch/install/lib/pkgconfig" "$scratch/install/lib/cmake"
  echo "$openssl_version" > "$scratch/install/VERSION"
  # Another clone may have finished the same build meanwhile: then its folder stays.
  mv -T "$scratch/install" "$openssl_dir" 2>/dev/null || [ -d "$openssl_dir" ]
  rm -rf "$scratch"
  trap - EXIT
  echo "fetch-mqtt: OpenSSL built in $(( $(date +%s) - start )) s into $openssl_dir"
fi

# ---- libmosquitto --------------------------------------------------------------------
mosquitto_version=$("$top/scripts/fetch-debian-source.sh" --version mosquitto)
mosquitto_dir=$cache/mosquitto-$mosquitto_version-$triple
if [ ! -d "$mosquitto_dir" ]; then
  scratch=$(mktemp -d "$cache/.mosquitto-XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  echo "fetch-mqtt: building libmosquitto $mosquitto_version for $triple"
  start=$(date +%s)
  unpack mosquitto "$scratch/src"
  # The client library's C files compiled directly: the package's CMake always makes
  # the shared library as well, with a GNU linker version script, and looks for
  # pthreads in a fixed C:\pthreads folder. The -posix compiler brings MinGW's own
  # pthreads (winpthreads), which the library's locks and our link use.
  # TLS with elliptic curves; no SOCKS proxy, no SRV look-up, no pre-shared keys.
  src=$scratch/src
  mkdir -p "$scratch/obj" "$scratch/install/include" "$scratch/install/lib"
  version=$(sed -n 's/^set (VERSION \(.*\))/\1/p' "$src/CMakeLists.txt")
  flags=(-O2 -g -w -DCMAKE "-DVERSION=\"$version\"" -DWITH_TLS -DWITH_EC -DWITH_THREADING
         -DLIBMOSQUITTO_STATIC -D_CRT_SECURE_NO_WARNINGS -D_CRT_NONSTDC_NO_DEPRECATE
         -I"$src" -I"$src/lib" -I"$src/include" -I"$src/deps" -I"$openssl_dir/include")
  sources=$(sed -n '/^set(C_SRC/,/)/p' "$src/lib/CMakeLists.txt" | tr ' \t' '\n\n' | grep '\.c$' |
            grep -v '^\.\./')
  (cd "$src/lib" &&
   printf '%s\n' $sources | xargs -P "$jobs" -I{} \
     $triple-gcc-posix "${flags[@]}" -c {} -o "$scratch/obj/{}.o" >"$scratch/make.log" 2>&1 &&
   $triple-ar rcs "$scratch/install/lib/libmosquitto.a" "$scratch"/obj/*.o) || {
    echo "fetch-mqtt: building libmosquitto failed; see $scratch/make.log" >&2
    trap - EXIT
    exit 1
  }
  cp "$src/include/mosquitto.h" "$src/include/mqtt_protocol.h" "$scratch/install/include/"
  echo "$mosquitto_version" > "$scratch/install/VERSION"
  mv -T "$scratch/install" "$mosquitto_dir" 2>/dev/null || [ -d "$mosquitto_dir" ]
  rm -rf "$scratch"
  trap - EXIT
  echo "fetch-mqtt: libmosquitto built in $(( $(date +%s) - start )) s into $mosquitto_dir"
fi

mkdir -p "$top/build/deps"
cat > "$top/build/deps/mqtt-$triple.cmake" <<EOF
# Written by scripts/fetch-mqtt.sh: the static OpenSSL and libmosquitto of this version.
set(QUARNEL_OPENSSL_ROOT "$openssl_dir")
set(QUARNEL_MOSQUITTO_ROOT "$mosquitto_dir")
EOF
