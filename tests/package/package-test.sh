#!/usr/bin/env bash
# Tests the kit as users receive it: builds the package of one build with CPack, opens
# it in a work folder, and builds and runs the shipped examples from it, outside the
# source tree, against the virtual board.
#
#   package-test.sh STEP SOURCE_DIR BUILD_DIR WORK_DIR
#
# Linux steps:   tarball (makes and opens the package; the others need it),
#                find-package, pkg-config (each also builds and runs the service
#                client's consumer, tests/package/service-consumer), python, csharp
# Windows steps: zip (makes and opens the package), binaries, example (x64: build
#                with MinGW through find_package and through the .lib, run under
#                wine64), link (x86: build, link and stage the examples for the
#                emulated guest), guest-examples (x86: check what they printed there);
#                example and link also build the service client's consumer both
#                ways and check its imports, example runs it
# Environment: QUARNEL_VERSION; Windows: OBJDUMP, WIN_CC (the MinGW C compiler).
set -euo pipefail
step=$1 source=$2 build=$3 work=$4
version=${QUARNEL_VERSION:?}
libraries=(QUARNEL_IO QUARNEL_Gsensor QUARNEL_TempMon QUARNEL_Service)
fail() { echo "package-test $step: $*" >&2; exit 1; }

case $step in
  tarball|find-package|pkg-config|python|csharp) system=linux-$(uname -m) ;;
  *) case $(basename "$build") in
       win64) system=win64 arch=x64 ;;
       *) system=win32 arch=x86 ;;
     esac ;;
esac
root=$work/QUARNEL-$version-$system   # the opened package
prefix=$work/prefix                   # `cmake --install` into a prefix

# Makes the package with CPack and opens it in the work folder.
make_package() {
  local generator=$1 archive=$2
  rm -rf "$work" && mkdir -p "$work"
  (cd "$build" && cpack -G "$generator" > "$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack failed"; }
  [ -f "$build/packages/$archive" ] || fail "cpack made no $archive"
  (cd "$work" && cmake -E tar xf "$build/packages/$archive")
  [ -d "$root" ] || fail "$archive does not open into $(basename "$root")"
  echo "$archive: $(cd "$root" && find . -type f | wc -l) files"
}

expect_files() {
  local missing=()
  for file in "$@"; do [ -e "$root/$file" ] || missing+=("$file"); done
  [ ${#missing[@]} = 0 ] || fail "the package lacks ${missing[*]}"
}

# The Windows C example's two builds: the folder (in the work folder) each is built
# and run in, and the GPIO line it drives. find_package links the .dll.a import
# libraries, lib-build the .lib ones.
example_runs=("find-package/build 3" "lib-build 8")

# The inputs of the examples' virtual board, each a `quarnelctl board` command.
board_settings=("ignition on" "voltage 125" "axes -240 256 16" "temp 46")

# Gives a run its own virtual board with known inputs, set through the package's
# own quarnelctl.
set_board() {
  export QUARNEL_VBOARD_FILE=$1/board.bin
  rm -f "$QUARNEL_VBOARD_FILE"
  local ctl=("${@:2}") setting
  for setting in "${board_settings[@]}"; do
    # shellcheck disable=SC2086  # a setting is the command's words
    "${ctl[@]}" board $setting
  done
}

# The service client's consumer (tests/package/service-consumer), built from the
# package as a user's program would be; it prints the library's version and needs no
# running service.
consumer=$source/tests/package/service-consumer
service_version="QUARNEL_Service 1.0"
check_consumer() {
  local report=$1
  tr -d '\r' < "$report" > "$report.txt"
  grep -qxF "$service_version" "$report.txt" || { cat "$report.txt"; fail "the service consumer did not print '$service_version'"; }
}

# Runs an example into a report: run_example REPORT COMMAND...
run_example() {
  local report=$1
  "${@:2}" > "$report" 2>&1 || { cat "$report"; fail "$(basename "$2") failed"; }
}

# The example's report must show the board's inputs and the line it set.
check_report() {
  local report=$1 line=$2
  tr -d '\r' < "$report" > "$report.txt"
  for want in "ignition:      on" "input voltage: 12.50 V" "gpio $line:        output, driven high" \
              "acceleration:  x=-240 y=256 z=16" "temperature:   46"; do
    grep -qxF "$want" "$report.txt" || { cat "$report.txt"; fail "the report lacks '$want'"; }
  done
}

case $step in
  tarball)
    make_package TGZ "QUARNEL-$version-$system.tar.gz"
    expect_files bin/quarnelctl include/QUARNEL_IO.h include/QUARNEL_Gsensor.h \
      include/QUARNEL_TempMon.h include/QUARNEL_Service.h include/quarnel_vboard.h \
      lib/libQUARNEL_IO.so lib/pkgconfig/quarnel-io.pc lib/pkgconfig/quarnel-gsensor.pc \
      lib/pkgconfig/quarnel-tempmon.pc lib/pkgconfig/quarnel-service.pc lib/cmake/Quarnel/QuarnelConfig.cmake \
      lib/cmake/Quarnel/QuarnelConfigVersion.cmake lib/quarnel/virtual-board/libinpout.so \
      lib/quarnel/hardware/libinpout.so share/quarnel/GUIDE.md \
      share/quarnel/examples/c/kit_example.c share/quarnel/examples/python/quarnel.py \
      share/quarnel/examples/csharp/Quarnel.cs bin/quarneld share/quarnel/quarneld.example.toml \
      share/quarnel/quarneld.md share/quarnel/systemd/quarneld.service
    grep -qxF 'ExecStart=/opt/quarnel/bin/quarneld' "$root/share/quarnel/systemd/quarneld.service" ||
      fail "the systemd unit does not start /opt/quarnel/bin/quarneld"
    for library in "${libraries[@]}"; do
      soname=$(readelf -d "$root/lib/lib$library.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
      [ "$soname" = "lib$library.so.1" ] || fail "lib$library.so has SONAME '$soname', not lib$library.so.1"
      [ -f "$root/lib/$soname" ] || fail "lib/$soname is missing"
    done
    # Run paths: the libraries' own folder, and from bin/ the lib/ folder; nothing
    # relative to the current directory (an empty entry would be).
    binaries=(bin/quarnelctl bin/quarneld)
    for library in "${libraries[@]}"; do binaries+=("lib/lib$library.so"); done
    for binary in "${binaries[@]}"; do
      runpath=$(readelf -d "$root/$binary" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
      want='$ORIGIN'
      [ "${binary#bin/}" != "$binary" ] && want='$ORIGIN/../lib'
      [ "$runpath" = "$want" ] || fail "$binary has the run path '$runpath', not '$want'"
    done
    [ ! -e "$root/lib/libinpout.so" ] || fail "the package chooses a driver by itself"

    # Choosing the driver is one link; the real-hardware driver refuses without the
    # rights (and on this machine), and quarnelctl says what to do.
    ln -s quarnel/hardware/libinpout.so "$root/lib/libinpout.so"
    export QUARNEL_VBOARD_FILE=$work/board.bin
    if "$root/bin/quarnelctl" status > "$work/hardware.out" 2>&1; then
      : # real ports granted: a QUARNEL board with the rights to reach it
    else
      [ $? = 2 ] || fail "quarnelctl on the hardware driver: $(cat "$work/hardware.out")"
      grep -qF "libinpout.so was found in $root/lib but reports its driver not open" "$work/hardware.out" ||
        fail "quarnelctl's message does not say where the driver is: $(cat "$work/hardware.out")"
    fi
    ln -sfn quarnel/virtual-board/libinpout.so "$root/lib/libinpout.so"
    "$root/bin/quarnelctl" status > "$work/virtual.out" || fail "quarnelctl on the virtual board failed"

    # The same tree through `cmake --install`, for the pkg-config step.
    cmake --install "$build" --prefix "$prefix" > "$work/install.log"
    ln -s quarnel/virtual-board/libinpout.so "$prefix/lib/libinpout.so"
    ;;

  find-package)
    project=$work/find-package
    rm -rf "$project" && cp -r "$root/share/quarnel/examples/c" "$project"
    cmake -S "$project" -B "$project/build" -G Ninja -DCMAKE_PREFIX_PATH="$root" > "$project/configure.log" ||
      { cat "$project/configure.log"; fail "find_package(Quarnel) failed"; }
    cmake --build "$project/build" > "$project/build.log" || { cat "$project/build.log"; fail "build failed"; }
    set_board "$project" "$root/bin/quarnelctl"
    run_example "$project/report" "$project/build/kit_example" 2
    check_report "$project/report" 2
    [ "$("$root/bin/quarnelctl" gpio direction 2)" = "gpio_2_direction: out" ] ||
      fail "GPIO line 2 is not an output on the board"

    service=$work/find-package-service
    rm -rf "$service" && cp -r "$consumer" "$service"
    cmake -S "$service" -B "$service/build" -G Ninja -DCMAKE_PREFIX_PATH="$root" > "$service/configure.log" ||
      { cat "$service/configure.log"; fail "find_package(Quarnel COMPONENTS Service) failed"; }
    cmake --build "$service/build" > "$service/build.log" || { cat "$service/build.log"; fail "the service consumer's build failed"; }
    run_example "$service/report" "$service/build/service_consumer"
    check_consumer "$service/report"
    ;;

  pkg-config)
    project=$work/pkg-config
    rm -rf "$project" && cp -r "$prefix/share/quarnel/examples/c" "$project"
    for package in quarnel-io quarnel-gsensor quarnel-tempmon quarnel-service; do
      PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --exists "$package" || fail "pkg-config finds no $package"
    done
    [ "$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --modversion quarnel-gsensor)" = 1.2.0 ] ||
      fail "quarnel-gsensor.pc has the wrong version"
    PKG_CONFIG_PATH=$prefix/lib/pkgconfig make -s -C "$project" CFLAGS="-O2 -Wall -Wextra -Werror"
    set_board "$project" "$prefix/bin/quarnelctl"
    run_example "$project/report" env LD_LIBRARY_PATH="$prefix/lib" "$project/kit_example" 7
    check_report "$project/report" 7

    service=$work/pkg-config-service
    rm -rf "$service" && mkdir -p "$service"
    [ "$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --modversion quarnel-service)" = 1.0.0 ] ||
      fail "quarnel-service.pc has the wrong version"
    read -ra cflags <<< "$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags quarnel-service)"
    read -ra libs <<< "$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --libs quarnel-service)"
    "${CC:-cc}" -O2 -Wall -Wextra -Werror "${cflags[@]}" -o "$service/service_consumer" \
      "$consumer/service_consumer.c" "${libs[@]}"
    run_example "$service/report" env LD_LIBRARY_PATH="$prefix/lib" "$service/service_consumer"
    check_consumer "$service/report"
    ;;

  python)
    # Run from a folder that holds a planted library of the same name: the module
    # loads only from the kit's own folder.
    cwd=$work/python
    rm -rf "$cwd" && mkdir -p "$cwd"
    echo "not a library" > "$cwd/libQUARNEL_IO.so.1"
    set_board "$cwd" "$root/bin/quarnelctl"
    (cd "$cwd" && run_example "$cwd/report" env -u QUARNEL_LIB_DIR python3 \
       "$root/share/quarnel/examples/python/kit_example.py" --line 4)
    check_report "$cwd/report" 4
    grep -qxF "QUARNEL_Gsensor 1.2" "$cwd/report" || fail "the Python example did not reach the G-sensor library's own version"
    ;;

  csharp)
    project=$work/csharp
    rm -rf "$project" && cp -r "$root/share/quarnel/examples/csharp" "$project"
    mcs -warnaserror -out:"$project/KitExample.exe" "$project/KitExample.cs" "$project/Quarnel.cs"
    set_board "$project" "$root/bin/quarnelctl"
    run_example "$project/report" env LD_LIBRARY_PATH="$root/lib" mono "$project/KitExample.exe" 6
    check_report "$project/report" 6
    ;;

  zip)
    make_package ZIP "QUARNEL-$version-$system.zip"
    files=(lib/cmake/Quarnel/QuarnelConfig.cmake lib/pkgconfig/quarnel-io.pc lib/pkgconfig/quarnel-service.pc GUIDE.md
           bin/quarnelctl.exe bin/QUARNEL_IO_Utility.exe examples/c/kit_example.c
           examples/python/quarnel.py examples/csharp/Quarnel.cs)
    [ "$arch" = x64 ] && files+=(bin/quarneld.exe quarneld.example.toml quarneld.md)
    for library in "${libraries[@]}"; do
      files+=("include/$library.h" "bin/$library.dll" "lib/$library.dll.a" "lib/$library.lib" "lib/$library.def")
    done
    if [ "$arch" = x64 ]; then files+=(virtual-board/inpoutx64.dll); else files+=(virtual-board/inpout32.dll); fi
    expect_files "${files[@]}"
    # Nothing beside the DLLs that a program would load in place of the driver, and
    # no compiler runtime DLL.
    dlls=$(IFS='|'; echo "${libraries[*]}")
    extra=$(cd "$root/bin" && ls | grep -viE "^($dlls)\.dll\$|^(quarnelctl|quarneld|QUARNEL_IO_Utility)\.exe\$" || true)
    [ -z "$extra" ] || fail "bin/ holds more than the kit: $extra"
    ;;

  binaries)
    for library in "${libraries[@]}"; do
      "$source/scripts/check-exports.sh" --complete --import-lib "$root/lib/$library.lib" "$OBJDUMP" \
        "$root/bin/$library.dll" "$root/lib/$library.def" "$root/include/$library.h" "$arch"
    done
    for program in quarnelctl.exe QUARNEL_IO_Utility.exe quarneld.exe; do
      [ -f "$root/bin/$program" ] || continue
      "$source/scripts/check-exports.sh" "$OBJDUMP" "$root/bin/$program" - - "$arch"
    done
    python3 "$source/scripts/check-versioninfo.py" "$version" "$root"/bin/*.dll "$root"/virtual-board/*.dll \
      "$root/bin/quarnelctl.exe" --manifest "$root/bin/QUARNEL_IO_Utility.exe"
    ;;

  example|link)
    examples=$root/examples/c
    # Through find_package, as a CMake user with MinGW would ...
    project=$work/find-package
    rm -rf "$project" && cp -r "$examples" "$project"
    toolchain=$source/cmake/toolchains/mingw-x86_64.cmake
    [ "$arch" = x86 ] && toolchain=$source/cmake/toolchains/mingw-i686.cmake
    cmake -S "$project" -B "$project/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DQuarnel_DIR="$root/lib/cmake/Quarnel" -DCMAKE_EXE_LINKER_FLAGS=-static > "$project/configure.log" ||
      { cat "$project/configure.log"; fail "find_package(Quarnel) failed"; }
    cmake --build "$project/build" > "$project/build.log" || { cat "$project/build.log"; fail "build failed"; }
    # ... and against the Microsoft-format import libraries.
    mkdir -p "$work/lib-build"
    "$WIN_CC" -O2 -Wall -Werror -I"$root/include" -o "$work/lib-build/kit_example.exe" "$examples/kit_example.c" \
      "$root/lib/QUARNEL_IO.lib" "$root/lib/QUARNEL_Gsensor.lib" "$root/lib/QUARNEL_TempMon.lib" -static
    for entry in "${example_runs[@]}"; do
      exe=$work/${entry% *}/kit_example.exe
      imports=$("$OBJDUMP" -p "$exe" | awk '/DLL Name:/ {print $3}' | grep -i quarnel | sort | tr '\n' ' ')
      [ "$imports" = "QUARNEL_Gsensor.dll QUARNEL_IO.dll QUARNEL_TempMon.dll " ] ||
        fail "$(basename "$(dirname "$exe")")/kit_example.exe imports '$imports'"
      if "$OBJDUMP" -p "$exe" | grep -E '^\s+[0-9a-f]+\s+[0-9]+\s+_?(Library_Initial|G_Sensor_X_Axis)@' >&2; then
        fail "decorated import names"
      fi
    done
    # The service client's consumer, the same two ways; it must import the DLL by its
    # plain names.
    service=$work/find-package-service
    rm -rf "$service" && cp -r "$consumer" "$service"
    cmake -S "$service" -B "$service/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DQuarnel_DIR="$root/lib/cmake/Quarnel" -DCMAKE_EXE_LINKER_FLAGS=-static > "$service/configure.log" ||
      { cat "$service/configure.log"; fail "find_package(Quarnel COMPONENTS Service) failed"; }
    cmake --build "$service/build" > "$service/build.log" || { cat "$service/build.log"; fail "the service consumer's build failed"; }
    mkdir -p "$work/lib-build-service"
    "$WIN_CC" -O2 -Wall -Werror -I"$root/include" -o "$work/lib-build-service/service_consumer.exe" \
      "$consumer/service_consumer.c" "$root/lib/QUARNEL_Service.lib" -static
    consumers=("$service/build" "$work/lib-build-service")
    for folder in "${consumers[@]}"; do
      exe=$folder/service_consumer.exe
      imports=$("$OBJDUMP" -p "$exe" | awk '/DLL Name:/ {print $3}' | grep -i quarnel | tr '\n' ' ')
      [ "$imports" = "QUARNEL_Service.dll " ] || fail "$exe imports '$imports'"
      if "$OBJDUMP" -p "$exe" | grep -E '^\s+[0-9a-f]+\s+[0-9]+\s+_?Service_GetVersion@' >&2; then
        fail "decorated import names"
      fi
    done

    if [ "$step" = link ]; then
      # x86: staged for the emulated guest (tests/x86-guest), which runs each with the
      # kit's DLLs and the x86 virtual board beside it, on the same board and lines as
      # x64 (files `board` and `line`).
      staged=$work/guest-examples
      rm -rf "$staged"
      for entry in "${example_runs[@]}"; do
        read -r folder line <<< "$entry"
        run=$staged/${folder%%/*}
        mkdir -p "$run"
        cp "$work/$folder/kit_example.exe" "$root"/bin/*.dll "$root/bin/quarnelctl.exe" \
          "$root/virtual-board/inpout32.dll" "$run/"
        echo "$line" > "$run/line"
        printf '%s\n' "${board_settings[@]}" > "$run/board"
      done
      exit 0
    fi

    # Run both on the virtual board: the kit's DLLs and the virtual board beside the
    # program, as a developer without hardware does.
    for entry in "${example_runs[@]}"; do
      read -r folder line <<< "$entry"
      run=$work/$folder
      cp "$root"/bin/*.dll "$root/bin/quarnelctl.exe" "$root/virtual-board/inpoutx64.dll" "$run/"
      set_board "$run" "$source/scripts/wine.sh" run "$run/quarnelctl.exe"
      run_example "$run/report" "$source/scripts/wine.sh" run "$run/kit_example.exe" "$line"
      check_report "$run/report" "$line"
    done
    for folder in "${consumers[@]}"; do
      cp "$root/bin/QUARNEL_Service.dll" "$folder/"
      run_example "$folder/report" "$source/scripts/wine.sh" run "$folder/service_consumer.exe"
      check_consumer "$folder/report"
    done
    ;;

  guest-examples)
    # The reports of the x86 examples the guest ran (tests/x86-guest): what the x64
    # ones must show, and, where the x64 build has run its examples, the same text.
    for entry in "${example_runs[@]}"; do
      read -r folder line <<< "$entry"
      name=${folder%%/*}
      run=$work/guest-examples/$name
      [ -f "$run/report" ] || fail "the guest left no report of the $name example"
      check_report "$run/report" "$line"
      # Where the x64 step ran the same example.
      x64_report=$(dirname "$build")/win64/package-test/$folder/report.txt
      if [ -f "$x64_report" ]; then
        diff -u "$x64_report" "$run/report.txt" ||
          fail "the x86 $name example printed other than the x64 one"
        echo "the x86 $name example printed what the x64 one printed"
      fi
    done
    ;;

  *) fail "unknown step" ;;
esac
echo "package-test $step: passed"
