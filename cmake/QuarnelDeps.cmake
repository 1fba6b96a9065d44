# The outside libraries of quarneld, from Debian's packages:
#   quarnel::json  nlohmann/json (header only)     - the local interface and event details
#   quarnel::toml  toml++ (header only)            - the configuration file
#   quarnel::sqlite SQLite                         - the event store (Windows: built from
#                   Debian's source package, see below)
#   quarnel::systemd libsystemd (Linux only)       - readiness and watchdog notices, logind
#   quarnel::mqtt   libmosquitto with OpenSSL      - the fleet broker (Windows x64: static
#                   libraries built from Debian's source packages, see below; none
#                   for Windows x86)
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
  # SQLite for Windows: a static library from the single-file source that
  # scripts/fetch-sqlite.sh makes of Debian's source package; its folder holds nothing
  # else, so the include path shows only SQLite's header. Without it the service is
  # not built.
  set(QUARNEL_SQLITE_SOURCE ${CMAKE_SOURCE_DIR}/build/deps/sqlite CACHE PATH
      "SQLite single-file source for the Windows builds (scripts/fetch-sqlite.sh)")
  if(EXISTS ${QUARNEL_SQLITE_SOURCE}/sqlite3.c AND EXISTS ${QUARNEL_SQLITE_SOURCE}/sqlite3.h)
    add_library(quarnel_sqlite STATIC ${QUARNEL_SQLITE_SOURCE}/sqlite3.c)
    # Serialized threading (any connection from any thread), no extension loading
    # (no code but the service's runs in it), foreign keys enforced on every
    # connection. Its code is not ours to warn about.
    target_compile_definitions(quarnel_sqlite PRIVATE
      SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DEFAULT_FOREIGN_KEYS=1)
    target_compile_options(quarnel_sqlite PRIVATE -w)
    target_include_directories(quarnel_sqlite SYSTEM INTERFACE ${QUARNEL_SQLITE_SOURCE})
    add_library(quarnel::sqlite ALIAS quarnel_sqlite)
    # libsystemd has no Windows side: the service's Windows parts use the SCM and the
    # event log.
    set(QUARNEL_HAVE_SERVICE_DEPS ON)
  else()
    message(WARNING "quarneld skipped: no sqlite3.c and sqlite3.h in ${QUARNEL_SQLITE_SOURCE} (run scripts/setup.sh)")
    set(QUARNEL_HAVE_SERVICE_DEPS OFF)
  endif()
endif()

# MQTT: libmosquitto, and OpenSSL for its TLS. QUARNEL_HAVE_MQTT tells where it exists.
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QUARNEL_LIBMOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
  # The client makes the TLS context it hands libmosquitto: the OpenSSL that Debian's
  # libmosquitto is built with.
  pkg_check_modules(QUARNEL_OPENSSL REQUIRED IMPORTED_TARGET openssl)
  add_library(quarnel_mqtt INTERFACE)
  target_link_libraries(quarnel_mqtt INTERFACE PkgConfig::QUARNEL_LIBMOSQUITTO PkgConfig::QUARNEL_OPENSSL)
  add_library(quarnel::mqtt ALIAS quarnel_mqtt)
  set(QUARNEL_HAVE_MQTT ON)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
  # Windows x64: the static OpenSSL and libmosquitto that scripts/fetch-mqtt.sh builds
  # into a cache outside the clone and names in this file. Their include folders hold
  # only their own headers.
  set(QUARNEL_MQTT_DEPS_FILE ${CMAKE_SOURCE_DIR}/build/deps/mqtt-${QUARNEL_MINGW_TRIPLE}.cmake)
  if(EXISTS ${QUARNEL_MQTT_DEPS_FILE})
    include(${QUARNEL_MQTT_DEPS_FILE})
  endif()
  if(DEFINED QUARNEL_OPENSSL_ROOT AND EXISTS ${QUARNEL_OPENSSL_ROOT}/lib/libssl.a
     AND EXISTS ${QUARNEL_MOSQUITTO_ROOT}/lib/libmosquitto.a)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUARNEL_MQTT_DEPS_FILE})
    add_library(quarnel_openssl_crypto STATIC IMPORTED)
    set_target_properties(quarnel_openssl_crypto PROPERTIES
      IMPORTED_LOCATION ${QUARNEL_OPENSSL_ROOT}/lib/libcrypto.a
      INTERFACE_INCLUDE_DIRECTORIES ${QUARNEL_OPENSSL_ROOT}/include
      # What OpenSSL's mingw64 target links: sockets, the system's certificate store
      # API, and the GDI entropy source.
      INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32;user32;advapi32")
    add_library(quarnel_openssl_ssl STATIC IMPORTED)
    set_target_properties(quarnel_openssl_ssl PROPERTIES
      IMPORTED_LOCATION ${QUARNEL_OPENSSL_ROOT}/lib/libssl.a
      INTERFACE_LINK_LIBRARIES quarnel_openssl_crypto)
    add_library(quarnel_mqtt STATIC IMPORTED)
    # The library's locks are MinGW's pthreads (winpthreads, linked statically with
    # the rest of the runtime); LIBMOSQUITTO_STATIC keeps its header from declaring
    # DLL imports.
    set_target_properties(quarnel_mqtt PROPERTIES
      IMPORTED_LOCATION ${QUARNEL_MOSQUITTO_ROOT}/lib/libmosquitto.a
      INTERFACE_INCLUDE_DIRECTORIES ${QUARNEL_MOSQUITTO_ROOT}/include
      INTERFACE_COMPILE_DEFINITIONS LIBMOSQUITTO_STATIC
      INTERFACE_LINK_LIBRARIES "quarnel_openssl_ssl;ws2_32;rpcrt4;pthread")
    add_library(quarnel::mqtt ALIAS quarnel_mqtt)
    set(QUARNEL_HAVE_MQTT ON)
  else()
    message(WARNING "quarneld's MQTT client skipped: no static OpenSSL and libmosquitto (run scripts/setup.sh)")
    set(QUARNEL_HAVE_MQTT OFF)
  endif()
else()
  # Windows x86: no MQTT. On 64-bit Windows the x64 service runs, and a 32-bit Windows
  # computer in the fleet is not planned for.
  set(QUARNEL_HAVE_MQTT OFF)
endif()
