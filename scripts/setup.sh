#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the kit: the native
# and MinGW-w64 compilers, CMake and Ninja, GoogleTest and Google Benchmark, wine64 and
# a virtual display, LLVM's dlltool, Python and the C# compiler, the service's outside
# libraries, dpkg-source and tclsh (to make SQLite's single-file source), the MQTT
# broker, the openssl command and kill (procps: the Windows tests stop the broker
# with it) for the MQTT tests, qemu, debootstrap and e2fsprogs for the emulated guest
# that runs the x86 build's tests (scripts/x86-guest.sh), and the Windows x64 build's
# OpenSSL and libmosquitto (built once into a cache outside the clone). Quiet and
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
  libmosquitto-dev libssl-dev mosquitto openssl procps
  qemu-system-x86 debootstrap e2fsprogs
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
  # The broker package would start a system broker: the tests start brokers of their
  # own on free ports and need none. A policy-rc.d that says "no" keeps it stopped
  # during the install (one already there is left as it is), and the unit is disabled.
  policy=/usr/sbin/policy-rc.d
  own_policy=false
  if [[ " ${missing[*]} " == *" mosquitto "* ]] && [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    own_policy=true
    trap '$sudo rm -f "$policy"' EXIT
  fi
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if $own_policy; then $sudo rm -f "$policy"; trap - EXIT; fi
  if [[ " ${missing[*]} " == *" mosquitto "* ]] && command -v systemctl >/dev/null; then
    $sudo systemctl disable --now mosquitto.service >/dev/null 2>&1 ||
      $sudo systemctl disable mosquitto.service >/dev/null 2>&1 || true
  fi
fi

# Google Benchmark and SQLite for the Windows builds come as sources; OpenSSL and
# libmosquitto for the x64 build are built from Debian's sources.
"$(dirname "${BASH_SOURCE[0]}")/fetch-benchmark.sh"
"$(dirname "${BASH_SOURCE[0]}")/fetch-sqlite.sh"
"$(dirname "${BASH_SOURCE[0]}")/fetch-mqtt.sh"
