# What an application developer receives: `cmake --install` lays the kit out in a
# prefix and CPack packs the same tree (a ZIP per Windows architecture, a tarball on
# Linux).
#
#   Windows                                Linux
#   bin/       DLLs, programs              bin/       quarnelctl
#   include/   the libraries' headers      include/   the libraries' headers
#   lib/       .dll.a, .lib, .def,         lib/       versioned shared libraries,
#              cmake/Quarnel, pkgconfig               cmake/Quarnel, pkgconfig
#   virtual-board/  inpoutx64.dll or       lib/quarnel/virtual-board/libinpout.so
#                   inpout32.dll           lib/quarnel/hardware/libinpout.so
#   examples/, GUIDE.md                    share/quarnel/examples/, GUIDE.md
#
# The virtual board never lies beside the kit's DLLs, where it would be loaded in
# place of a real port-I/O driver.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The kit's libraries, and the service's client where the service is built. Each
# library's short name (QUARNEL_Service: Service) names its CMake target
# (Quarnel::Service) and its pkg-config file (quarnel-service); its header is
# include/<library>.h in its folder.
set(QUARNEL_LIBRARIES QUARNEL_IO QUARNEL_Gsensor QUARNEL_TempMon)
if(TARGET QUARNEL_Service)
  list(APPEND QUARNEL_LIBRARIES QUARNEL_Service)
endif()
set(QUARNEL_COMPONENTS)
foreach(library ${QUARNEL_LIBRARIES})
  string(REPLACE "QUARNEL_" "" short ${library})
  set_target_properties(${library} PROPERTIES EXPORT_NAME ${short})
  list(APPEND QUARNEL_COMPONENTS ${short})
endforeach()
if(WIN32)
  set(QUARNEL_INSTALL_DOCDIR .)
  set(QUARNEL_INSTALL_VBOARDDIR virtual-board)
else()
  set(QUARNEL_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/quarnel)
  set(QUARNEL_INSTALL_VBOARDDIR ${CMAKE_INSTALL_LIBDIR}/quarnel/virtual-board)
  set(QUARNEL_INSTALL_HARDWAREDIR ${CMAKE_INSTALL_LIBDIR}/quarnel/hardware)
endif()
set(QUARNEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quarnel)

# ---- The libraries, their headers and import libraries ---------------------------
install(TARGETS ${QUARNEL_LIBRARIES} EXPORT QuarnelTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(library ${QUARNEL_LIBRARIES})
  get_target_property(folder ${library} SOURCE_DIR)
  install(FILES ${folder}/include/${library}.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/vboard/include/quarnel_vboard.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  foreach(library ${QUARNEL_LIBRARIES})
    get_target_property(def ${library} QUARNEL_DEF)
    install(FILES ${def} DESTINATION ${CMAKE_INSTALL_LIBDIR})
    if(QUARNEL_MSVC_DLLTOOL)
      install(FILES ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${library}.lib
              DESTINATION ${CMAKE_INSTALL_LIBDIR})
    endif()
  endforeach()
endif()

# ---- Programs ------------------------------------------------------------------------
install(TARGETS quarnelctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET QUARNEL_IO_Utility)
  install(TARGETS QUARNEL_IO_Utility RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(NOT WIN32)
  # quarnelctl and quarneld load the libraries beside themselves, else through their
  # run path. The build uses the same run path (see quarnel_library: no padded, empty
  # entries).
  file(RELATIVE_PATH bin_to_lib /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR})
  foreach(program quarnelctl quarneld)
    if(TARGET ${program})
      set_target_properties(${program} PROPERTIES INSTALL_RPATH "\$ORIGIN/${bin_to_lib}"
                                                  BUILD_WITH_INSTALL_RPATH ON)
    endif()
  endforeach()
endif()

# ---- quarneld: the program, its example configuration, its systemd unit ------------
# The unit names the program where the Linux package is meant to be unpacked
# (/opt/quarnel); the guide says what to change for another place.
if(TARGET quarneld)
  install(TARGETS quarneld RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/service/quarneld.example.toml ${CMAKE_SOURCE_DIR}/docs/quarneld.md
          DESTINATION ${QUARNEL_INSTALL_DOCDIR})
  if(NOT WIN32)
    set(QUARNEL_BIN_PATH /opt/quarnel/${CMAKE_INSTALL_BINDIR})
    set(QUARNEL_DOC_PATH /opt/quarnel/${QUARNEL_INSTALL_DOCDIR})
    configure_file(${CMAKE_SOURCE_DIR}/service/quarneld.service.in
                   ${CMAKE_BINARY_DIR}/packaging/quarneld.service @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/quarneld.service
            DESTINATION ${QUARNEL_INSTALL_DOCDIR}/systemd)
  endif()
endif()

# ---- Port-I/O drivers: the virtual board and, on Linux, the real-hardware driver ----
# Each in a folder of its own; the user chooses one (see GUIDE.md).
if(WIN32)
  install(FILES $<TARGET_FILE:inpout> DESTINATION ${QUARNEL_INSTALL_VBOARDDIR})
else()
  install(TARGETS inpout LIBRARY DESTINATION ${QUARNEL_INSTALL_VBOARDDIR})
  if(TARGET inpout_hardware)
    install(TARGETS inpout_hardware LIBRARY DESTINATION ${QUARNEL_INSTALL_HARDWAREDIR})
  endif()
endif()

# ---- pkg-config: one file a library, relocatable (paths from the file's own place) ---
file(RELATIVE_PATH pc_to_prefix /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
foreach(library ${QUARNEL_LIBRARIES})
  get_target_property(PC_VERSION ${library} QUARNEL_VERSION)
  get_target_property(PC_DESCRIPTION ${library} QUARNEL_DESCRIPTION)
  get_target_property(short ${library} EXPORT_NAME)
  string(TOLOWER "quarnel-${short}" pc_name)
  set(PC_LIBRARY ${library})
  set(PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/quarnel.pc.in
                 ${CMAKE_BINARY_DIR}/packaging/${pc_name}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${pc_name}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# ---- CMake package: find_package(Quarnel) gives Quarnel::<short name> a library -----
install(EXPORT QuarnelTargets NAMESPACE Quarnel:: DESTINATION ${QUARNEL_INSTALL_CMAKEDIR})
set(QUARNEL_VBOARD_FILE ${QUARNEL_INSTALL_VBOARDDIR}/${QUARNEL_DRIVER_FILE})
list(JOIN QUARNEL_COMPONENTS " " QUARNEL_COMPONENT_NAMES)
set(QUARNEL_HARDWARE_FILE "")
if(TARGET inpout_hardware)
  set(QUARNEL_HARDWARE_FILE ${QUARNEL_INSTALL_HARDWAREDIR}/${QUARNEL_DRIVER_FILE})
endif()
configure_package_config_file(${CMAKE_SOURCE_DIR}/packaging/QuarnelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/QuarnelConfig.cmake
  INSTALL_DESTINATION ${QUARNEL_INSTALL_CMAKEDIR}
  PATH_VARS QUARNEL_VBOARD_FILE QUARNEL_HARDWARE_FILE)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/QuarnelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/QuarnelConfig.cmake
              ${CMAKE_BINARY_DIR}/packaging/QuarnelConfigVersion.cmake
        DESTINATION ${QUARNEL_INSTALL_CMAKEDIR})

# ---- The guide and the examples ------------------------------------------------------
install(FILES ${CMAKE_SOURCE_DIR}/packaging/GUIDE.md DESTINATION ${QUARNEL_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/c ${CMAKE_SOURCE_DIR}/examples/csharp
        DESTINATION ${QUARNEL_INSTALL_DOCDIR}/examples)
# The Python module learns where the libraries lie relative to itself in this layout.
if(WIN32)
  set(py_to_libraries ../../${CMAKE_INSTALL_BINDIR})
else()
  file(RELATIVE_PATH py_to_libraries /p/${QUARNEL_INSTALL_DOCDIR}/examples/python
       /p/${CMAKE_INSTALL_LIBDIR})
endif()
file(READ ${CMAKE_SOURCE_DIR}/examples/python/quarnel.py python_module)
string(REPLACE "_INSTALLED_LIBRARY_FOLDER = None"
       "_INSTALLED_LIBRARY_FOLDER = \"${py_to_libraries}\"" python_module "${python_module}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/python/quarnel.py CONTENT "${python_module}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/examples/python/quarnel.py)
install(FILES ${CMAKE_BINARY_DIR}/packaging/python/quarnel.py
              ${CMAKE_SOURCE_DIR}/examples/python/kit_example.py
        DESTINATION ${QUARNEL_INSTALL_DOCDIR}/examples/python)

# ---- CPack: one archive of the whole tree ------------------------------------------
set(CPACK_PACKAGE_NAME QUARNEL)
set(CPACK_PACKAGE_VENDOR QUARNEL)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QUARNEL hardware-control kit")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(QUARNEL_ARCH STREQUAL "x64")
    set(package_system win64)
  else()
    set(package_system win32)
  endif()
else()
  set(CPACK_GENERATOR TGZ)
  set(package_system linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_PACKAGE_FILE_NAME QUARNEL-${PROJECT_VERSION}-${package_system})
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The packages carry stripped binaries (`cmake --install --strip` does the same for
# an install; a plain install keeps the debug information of the build type).
set(CPACK_STRIP_FILES ON)
include(CPack)
