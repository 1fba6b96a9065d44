#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the kit: the native
# and MinGW-w64 compilers, CMake and Ninja, GoogleTest and Google Benchmark, wine64 and
# a virtual display, LLVM's dlltool, Python and the C# compiler, the service's outside
# libraries, and dpkg-source and tclsh (to make SQLite's single-file source). Quiet and
# idempotent: it installs only missing packages.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  googletest libbenchmark-dev
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  wine64 xvfb xauth imagemagick xdotool
  clang libclang-rt-14-dev llvm
  python3 mono-mcs
  nlohmann-json3-dev libtomlplusplus-dev libsqlite3-dev libsystemd-dev dpkg-dev tcl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Google Benchmark and SQLite for the Windows builds come as sources.
"$(dirname "${BASH_SOURCE[0]}")/fetch-benchmark.sh"
"$(dirname "${BASH_SOURCE[0]}")/fetch-sqlite.sh"
