#!/bin/bash
# Runs in the x86 guest, from its job disk (/job): each test program of programs.txt
# under 32-bit wine, then the staged examples. Writes per program
# results/<name>.xml (GoogleTest's report), .log (its output) and .status (exit code
# and seconds); per example results/example-<name>.report. The console
# gets one line per program.
set -u
cd /job
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
mkdir -p results
limit=1200  # seconds a program may take (the slowest takes about 300)

# Tests that read a file of the source tree (the service's example configuration)
# find it where it was when they were built.
source_path=$(cat source-path)
mkdir -p "$(dirname "$source_path")"
ln -sfn /job/source "$source_path"

# The prefix was made when the guest was; its server keeps running for the whole job.
wineserver -p
wine cmd /c exit >/dev/null 2>&1

# Windows path of a file on the job disk (drive Z: is the guest's root).
winpath() { echo "Z:${1//\//\\}"; }

# Each line: the program's path in the build folder, and a GoogleTest filter or none.
while read -r program filter; do
  [ -n "$program" ] || continue
  name=$(basename "$program" .exe)
  options=()
  [ -n "$filter" ] && options+=("--gtest_filter=$filter")
  start=$(date +%s)
  # Each program runs in its own folder: the tests look for the driver and their
  # helpers beside themselves.
  (cd "tree/$(dirname "$program")" &&
   timeout --kill-after=10 "$limit" wine "./$name.exe" "${options[@]}" \
     "--gtest_output=xml:$(winpath "/job/results/$name.xml")" ) > "results/$name.log" 2>&1
  status=$?
  seconds=$(( $(date +%s) - start ))
  echo "$status $seconds" > "results/$name.status"
  echo "x86 $name: exit $status after $seconds s"
done < programs.txt

# The C example, as built against each import library: its own board with known
# inputs set through the package's quarnelctl, then the example drives one line.
# Each folder holds the example, the package's DLLs, quarnelctl.exe, the x86 virtual
# board, the board's inputs (file `board`: a `quarnelctl board` command a line) and
# the line to drive (file `line`).
for folder in examples/*/; do
  folder=${folder%/}
  [ -f "$folder/kit_example.exe" ] || continue
  name=$(basename "$folder")
  report=/job/results/example-$name.report
  (
    cd "$folder" || exit 1
    export QUARNEL_VBOARD_FILE
    QUARNEL_VBOARD_FILE=$(winpath "/job/$folder/board.bin")
    rm -f board.bin
    while read -r setting; do
      # shellcheck disable=SC2086  # a setting is the command's words
      wine quarnelctl.exe board $setting || exit 1
    done < board
    wine kit_example.exe "$(cat line)"
  ) > "$report" 2>&1
  echo "x86 example $name: exit $?"
done
wineserver -k 2>/dev/null
exit 0
