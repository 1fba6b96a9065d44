# Build rules shared by every binary of the kit: warnings, sanitizers, the static
# Windows runtime, version resources and where tests may run.

set(QUARNEL_CXX_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-qual
  -Wformat=2 -Wundef -Wnull-dereference -Wimplicit-fallthrough)
set(QUARNEL_C_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wcast-qual -Wformat=2 -Wundef -Wstrict-prototypes -Wmissing-prototypes)
if(QUARNEL_WERROR)
  list(APPEND QUARNEL_CXX_WARNINGS -Werror)
  list(APPEND QUARNEL_C_WARNINGS -Werror)
endif()

function(quarnel_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${QUARNEL_CXX_WARNINGS}>
    $<$<COMPILE_LANGUAGE:C>:${QUARNEL_C_WARNINGS}>)
endfunction()

# Shared objects of the kit stay unloadable: g++ would mark one that holds a
# "unique" symbol (a static inside an inline library function, such as one that
# std::to_string uses) as never to be unloaded, and a released driver library would
# then stay in the process.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-gnu-unique>)
endif()

if(QUARNEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(WIN32)
  # No compiler runtime DLL travels with the kit: libgcc, libstdc++ and winpthread
  # are linked in, so every binary imports Windows system DLLs only.
  add_link_options(-static)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0601)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(QUARNEL_ARCH x86)
    set(QUARNEL_DRIVER_FILE inpout32.dll)
  else()
    set(QUARNEL_ARCH x64)
    set(QUARNEL_DRIVER_FILE inpoutx64.dll)
  endif()
else()
  set(QUARNEL_ARCH native)
  set(QUARNEL_DRIVER_FILE libinpout.so)
  find_package(Threads REQUIRED)
endif()

# Cross-built tests run under wine64 when the build is 64-bit. This kind of machine
# runs no 32-bit code: the x86 build's test programs run together in an emulated
# 64-bit guest under 32-bit wine (tests/x86-guest), not one by one from CTest.
#   QUARNEL_RUN_TESTS    CTest runs the test programs here, case by case
#   QUARNEL_GUEST_TESTS  the test programs are built and run in the guest
set(QUARNEL_RUN_TESTS ON)
set(QUARNEL_GUEST_TESTS OFF)
if(CMAKE_CROSSCOMPILING)
  if(QUARNEL_ARCH STREQUAL "x64")
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine.sh run)
  else()
    set(QUARNEL_RUN_TESTS OFF)
    set(QUARNEL_GUEST_TESTS ON)
  endif()
endif()

# Microsoft-format import libraries (.lib) are made with LLVM's dlltool.
if(WIN32)
  find_program(QUARNEL_MSVC_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15 llvm-dlltool-16)
  if(NOT QUARNEL_MSVC_DLLTOOL)
    message(WARNING "llvm-dlltool not found: no .lib import libraries; the .def files are "
                    "shipped, and lib /def:QUARNEL_IO.def /machine:x64 /out:QUARNEL_IO.lib makes one")
  endif()
endif()

# quarnel_version_resource(target DESCRIPTION text VERSION major.minor FILENAME name)
# Gives a Windows binary its VERSIONINFO resource; does nothing elsewhere.
function(quarnel_version_resource target)
  cmake_parse_arguments(V "" "DESCRIPTION;VERSION;FILENAME" "" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  string(REPLACE "." ";" parts "${V_VERSION}")
  list(GET parts 0 QV_MAJOR)
  list(GET parts 1 QV_MINOR)
  set(QV_DESCRIPTION "${V_DESCRIPTION}")
  set(QV_FILENAME "${V_FILENAME}")
  set(QV_INTERNAL "${target}")
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "EXECUTABLE")
    set(QV_FILETYPE VFT_APP)
  else()
    set(QV_FILETYPE VFT_DLL)
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# quarnel_frame(target library)
# Builds the frame exports (portio/src/frame.cpp) into target as the kit library
# `library` exports them: declared by its public header (<library>.h), answering its
# version (the VERSION of its quarnel_library call).
function(quarnel_frame target library)
  get_target_property(version ${library} QUARNEL_VERSION)
  string(REPLACE "." ";" parts "${version}")
  list(GET parts 0 major)
  list(GET parts 1 minor)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/portio/src/frame.cpp)
  target_compile_definitions(${target} PRIVATE QUARNEL_LIBRARY_HEADER="${library}.h"
                             QUARNEL_VERSION_MAJOR=${major} QUARNEL_VERSION_MINOR=${minor})
endfunction()

# quarnel_library(target DEF file.def VERSION major.minor DESCRIPTION text [NO_FRAME] SOURCES ...)
# One of the kit's shared libraries: exports from its .def on Windows, from its
# header's visibility attribute elsewhere; no "lib" prefix on Windows. The frame
# exports come with it (quarnel_frame), unless NO_FRAME: a library that drives no
# port (the service's client).
function(quarnel_library target)
  cmake_parse_arguments(L "NO_FRAME" "DEF;VERSION;DESCRIPTION" "SOURCES" ${ARGN})
  add_library(${target} SHARED ${L_SOURCES})
  quarnel_warnings(${target})
  set_target_properties(${target} PROPERTIES QUARNEL_DEF ${L_DEF} QUARNEL_VERSION ${L_VERSION}.0
                                             QUARNEL_DESCRIPTION "${L_DESCRIPTION}")
  if(NOT L_NO_FRAME)
    quarnel_frame(${target} ${target})
  endif()
  if(WIN32)
    target_sources(${target} PRIVATE ${L_DEF})
    if(NOT L_NO_FRAME)
      target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/portio/src/dll_entry.cpp)
    endif()
    # QUARNEL_IO.dll with its MinGW import library QUARNEL_IO.dll.a ...
    set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "")
    quarnel_version_resource(${target} DESCRIPTION "${L_DESCRIPTION}" VERSION ${L_VERSION}
                             FILENAME ${target}.dll)
    # ... and QUARNEL_IO.lib for Microsoft's linker, in its own import-library format,
    # made from the same .def (undecorated C names; on x86 the linker's names get
    # their leading underscore, the DLL's names none).
    if(QUARNEL_MSVC_DLLTOOL)
      if(QUARNEL_ARCH STREQUAL "x64")
        set(machine i386:x86-64)
      else()
        set(machine i386)
      endif()
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${QUARNEL_MSVC_DLLTOOL} -m ${machine} -d ${L_DEF} -D ${target}.dll
                -l ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${target}.lib
        VERBATIM)
    endif()
  else()
    string(REPLACE "." ";" parts "${L_VERSION}")
    list(GET parts 0 major)
    set_target_properties(${target} PROPERTIES VERSION ${L_VERSION}.0 SOVERSION ${major})
    # The port-I/O driver is looked for beside the library first. One run path for
    # the build and the installation: CMake would otherwise pad the build's run path
    # with empty entries (room for rewriting it at install), and the loader reads an
    # empty entry as the current directory.
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
    # Several kit libraries export the same frame names (Library_Initial, ...):
    # each must bind its own, never another library's.
    target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  endif()
endfunction()
