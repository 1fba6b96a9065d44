#!/usr/bin/env bash
# Checks one Windows DLL of the kit:
#   - its export table holds exactly the names of its .def file, undecorated;
#   - every name of the .def is a function of its public header (with --complete:
#     the .def holds every function of the header);
#   - it imports Windows system DLLs only (no compiler runtime DLL);
#   - its machine type is the expected one (x64 or x86);
#   - with --import-lib LIB: the Microsoft-format import library LIB imports exactly
#     the header's functions (read with llvm-nm).
# usage: check-exports.sh [--complete] [--import-lib LIB] OBJDUMP DLL DEF HEADER x64|x86
# A program (no exports to check) is given with DEF and HEADER as '-': only its
# imports and machine type are checked.
set -euo pipefail
complete=0
import_lib=
while [ $# -gt 0 ]; do
  case $1 in
    --complete) complete=1; shift ;;
    --import-lib) import_lib=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -eq 5 ] || { echo "usage: $0 [--complete] [--import-lib LIB] OBJDUMP DLL DEF HEADER x64|x86" >&2; exit 1; }
objdump=$1 dll=$2 def=$3 header=$4 arch=$5
name=$(basename "$dll")
failed=0
fail() { echo "$name: $*" >&2; failed=1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$objdump" -p "$dll" > "$tmp/pe"
sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' "$tmp/pe" | awk '/^[[:space:]]*\[ *[0-9]+\]/ {print $NF}' | sort > "$tmp/exports"
if [ "$def" = - ]; then
  # A program: whatever it exports (MinGW may export nothing or a few symbols of its
  # own) is not an interface of the kit.
  : > "$tmp/exports"
else
  awk 'BEGIN{on=0} /^[[:space:]]*EXPORTS/{on=1; next} on && NF && $1 !~ /^;/ {print $1}' "$def" | sort > "$tmp/def"
  grep -oE '^[A-Z_]+_API[^(]*[^A-Za-z0-9_(]([A-Za-z_][A-Za-z0-9_]*)\(' "$header" |
    sed -E 's/.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)\($/\1/' | sort -u > "$tmp/header"

  if ! diff -u "$tmp/def" "$tmp/exports" > "$tmp/diff"; then
    fail "export table differs from $(basename "$def") (- .def, + DLL):"; cat "$tmp/diff" >&2
  fi
  if grep -E '[@?]|^_' "$tmp/exports" >&2; then fail "decorated export names above"; fi
  if extra=$(comm -23 "$tmp/def" "$tmp/header") && [ -n "$extra" ]; then
    fail "exports not declared in $(basename "$header"): $(echo $extra)"
  fi
  if [ $complete = 1 ] && missing=$(comm -13 "$tmp/def" "$tmp/header") && [ -n "$missing" ]; then
    fail "header functions not exported: $(echo $missing)"
  fi
  if [ -n "$import_lib" ]; then
    # The linker's names: __imp_NAME on x64, __imp__NAME (C's leading underscore) on x86.
    symbol=__imp_
    [ "$arch" = x86 ] && symbol=__imp__
    llvm-nm "$import_lib" 2>/dev/null |
      awk -v p="$symbol" 'index($NF, p) == 1 {print substr($NF, length(p) + 1)}' | sort -u > "$tmp/lib"
    if ! diff -u "$tmp/header" "$tmp/lib" > "$tmp/diff"; then
      fail "$(basename "$import_lib") does not import exactly the header's functions (- header, + .lib):"
      cat "$tmp/diff" >&2
    fi
  fi
fi

# Windows system DLLs: the kernel, the C runtime that ships with Windows, the
# user-interface and common-control libraries, and sockets and the certificate store
# (the fleet broker's client).
allowed='^(kernel32|user32|gdi32|comctl32|comdlg32|advapi32|shell32|ole32|oleaut32|msvcrt|ntdll|winmm|version|ucrtbase|ws2_32|crypt32|api-ms-win-[a-z0-9-]+)\.dll$'
# A program of the kit may also import the kit's own libraries.
kit='^quarnel_(io|gsensor|tempmon)\.dll$'
while read -r import; do
  lower=$(echo "$import" | tr 'A-Z' 'a-z')
  if [ "$def" = - ] && echo "$lower" | grep -qE "$kit"; then continue; fi
  if ! echo "$lower" | grep -qE "$allowed"; then
    fail "imports $import, which is not a Windows system DLL"
  fi
done < <(awk '/DLL Name:/ {print $3}' "$tmp/pe")

format=$("$objdump" -f "$dll" | sed -n 's/.*file format //p')
case $arch in
  x64) want=pei-x86-64 ;;
  x86) want=pei-i386 ;;
  *) fail "unknown architecture $arch"; want=? ;;
esac
[ "$format" = "$want" ] || fail "file format $format, expected $want"

if [ $failed = 0 ] && [ "$def" = - ]; then
  echo "$name ($arch): imports the kit's and system DLLs only, $format"
elif [ $failed = 0 ]; then
  echo "$name ($arch): $(wc -l < "$tmp/exports") exports as in $(basename "$def"), system imports only, $format${import_lib:+, $(basename "$import_lib") alike}"
fi
exit $failed
