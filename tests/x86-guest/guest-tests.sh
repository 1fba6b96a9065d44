#!/usr/bin/env bash
# Runs the x86 build's test programs and its C example in the emulated guest
# (scripts/x86-guest.sh) and reports them: one line a program, the failed cases with
# their messages, and a summary line. Exits non-zero when anything failed or did not
# run.
#
#   [QUARNEL_GUEST_SET=ci|full] guest-tests.sh SOURCE_DIR BUILD_DIR
#
# BUILD_DIR/x86-guest/programs.txt lists the build's test programs (written by CMake).
# The set ci (the default) is the programs named in ci-programs.txt beside this script;
# full is every program of the build. The examples come from the x86 package test's
# work folder (BUILD_DIR/package-test/guest-examples), staged by its link step.
set -euo pipefail
source=$1 build=$2
set_name=${QUARNEL_GUEST_SET:-ci}
here=$source/tests/x86-guest
work=$build/x86-guest
job=$work/job
results=$work/results
start=$(date +%s)

[ -f "$work/programs.txt" ] || { echo "guest-tests: $work/programs.txt is missing: configure the win32 preset" >&2; exit 1; }

# The job disk: the runner, the programs to run (paths relative to the build folder)
# and the folders they live in, copied as they are laid out in the build.
rm -rf "$job" && mkdir -p "$job/tree" "$job/examples"
cp "$here/job.sh" "$job/job.sh"
case $set_name in
  full) cp "$work/programs.txt" "$job/programs.txt" ;;
  ci)
    : > "$job/programs.txt"
    while read -r wanted filter; do
      [[ -z "$wanted" || "$wanted" == \#* ]] && continue
      path=$(grep -E "(^|/)$wanted\.exe\$" "$work/programs.txt") ||
        { echo "guest-tests: $wanted (ci-programs.txt) is not a test program of this build" >&2; exit 1; }
      echo "$path $filter" >> "$job/programs.txt"
    done < "$here/ci-programs.txt" ;;
  *) echo "guest-tests: QUARNEL_GUEST_SET is ci or full" >&2; exit 2 ;;
esac
for folder in $(cut -d' ' -f1 "$job/programs.txt" | xargs -n1 dirname | cut -d/ -f1 | sort -u); do
  cp -a "$build/$folder" "$job/tree/"
done
# The files of the source tree that tests read, by the path they were built with.
mkdir -p "$job/source/service"
cp "$source/service/quarneld.example.toml" "$job/source/service/"
echo "$source" > "$job/source-path"
staged=$build/package-test/guest-examples
if [ -d "$staged" ]; then
  cp -a "$staged/." "$job/examples/"
fi

# The guest's console goes to the log; its lines about the programs, as they come,
# to this script's output.
if ! "$source/scripts/x86-guest.sh" run "$job" "$results" 2>&1 | tee "$work/console.log" |
       sed -n 's/^\(x86 .*\)\r\?$/  guest: \1/p'; then
  tail -n 40 "$work/console.log" >&2
  echo "guest-tests: the guest did not run its job (the whole console: $work/console.log)" >&2
  exit 1
fi

examples_status=0
if [ -d "$staged" ]; then
  for folder in "$staged"/*/; do
    name=$(basename "$folder")
    cp "$results/example-$name.report" "$folder/report" 2>/dev/null || true
  done
  "$source/tests/package/package-test.sh" guest-examples "$source" "$build" "$build/package-test" ||
    examples_status=1
else
  echo "guest-tests: no examples staged ($staged): the x86 package test's link step makes them" >&2
  examples_status=1
fi

# The report also stays in the build folder: scripts/test.sh shows its summary line
# at the end of the whole run, where CTest hides a passing test's output.
status=0
python3 "$here/summarize.py" "$job/programs.txt" "$results" "$set_name" "$(( $(date +%s) - start ))" \
  "$examples_status" > "$work/report.txt" || status=$?
cat "$work/report.txt"
exit "$status"
