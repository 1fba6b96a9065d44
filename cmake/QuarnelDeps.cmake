# The outside libraries of quarneld, from Debian's packages:
#   quarnel::json  nlohmann/json (header only)     - the local interface and event details
#   quarnel::toml  toml++ (header only)            - the configuration file
#   quarnel::sqlite SQLite                         - the event store
#   quarnel::systemd libsystemd (Linux only)       - readiness and watchdog notices, logind
# The header-only ones are reached through a folder of their own in the build tree,
# so a cross build sees those headers and nothing else of the build machine's
# /usr/include.
set(QUARNEL_DEPS_INCLUDE ${CMAKE_BINARY_DIR}/deps-include)
file(MAKE_DIRECTORY ${QUARNEL_DEPS_INCLUDE})
foreach(dir nlohmann toml++)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup.sh")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${QUARNEL_DEPS_INCLUDE}/${dir} SYMBOLIC)
endforeach()

add_library(quarnel_json INTERFACE)
target_include_directories(quarnel_json SYSTEM INTERFACE ${QUARNEL_DEPS_INCLUDE})
add_library(quarnel::json ALIAS quarnel_json)

add_library(quarnel_toml INTERFACE)
target_include_directories(quarnel_toml SYSTEM INTERFACE ${QUARNEL_DEPS_INCLUDE})
target_compile_definitions(quarnel_toml INTERFACE TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=0)
add_library(quarnel::toml ALIAS quarnel_toml)

if(NOT WIN32)
  find_package(SQLite3 REQUIRED)
  add_library(quarnel_sqlite INTERFACE)
  target_link_libraries(quarnel_sqlite INTERFACE SQLite::SQLite3)
  add_library(quarnel::sqlite ALIAS quarnel_sqlite)

  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QUARNEL_LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  add_library(quarnel_systemd INTERFACE)
  target_link_libraries(quarnel_systemd INTERFACE PkgConfig::QUARNEL_LIBSYSTEMD)
  add_library(quarnel::systemd ALIAS quarnel_systemd)
  set(QUARNEL_HAVE_SERVICE_DEPS ON)
else()
  # SQLite for Windows is built from Debian's source package (scripts/fetch-sqlite.sh).
  set(QUARNEL_HAVE_SERVICE_DEPS OFF)
endif()
