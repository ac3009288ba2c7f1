# Installing vek: programs, libraries (with SONAME versions), public headers,
# man pages, a pkg-config file and a CMake package, so that a program of your
# own can be built against an installed vek with find_package(vek) or
# pkg-config. Included last by the top CMakeLists, once every module's targets
# exist.
include(CMakePackageConfigHelpers)

set(VEK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vek)
set(VEK_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installed programs and libraries find their libraries through a relative
# RPATH, so that they run from any prefix without LD_LIBRARY_PATH.
file(RELATIVE_PATH VEK_BIN_TO_LIB
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})

# Libraries: versioned file names (libkcall.so.1.0.0, SONAME libkcall.so.1,
# namelink libkcall.so). Only kcall, vekipc and the header target form the
# exported package (vek_headers carries the include directory); the runtime
# and the shim are installed as plain libraries, for vekrun and LD_PRELOAD.
# Every module is part of every build, so the targets are named plainly.
set(VEK_EXPORTED_LIBS vekipc kcall)
set(VEK_OTHER_LIBS veklib cshim)
set_target_properties(${VEK_EXPORTED_LIBS} ${VEK_OTHER_LIBS} PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
# libkcall finds libvekipc beside it; the runtime and the shim need libc only.
set_target_properties(kcall PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS vek_headers ${VEK_EXPORTED_LIBS} EXPORT vekTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(TARGETS ${VEK_OTHER_LIBS} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# Programs; vektrace only where libpcap was found, vekweb where cpp-httplib was.
set(VEK_PROGRAMS vekkernel vekpm vekrun vekps vekrs vekds)
if(TARGET vektrace)
  list(APPEND VEK_PROGRAMS vektrace)
endif()
if(TARGET vekweb)
  list(APPEND VEK_PROGRAMS vekweb)
endif()
if(TARGET vekexplore)
  list(APPEND VEK_PROGRAMS vekexplore)
endif()
set_target_properties(${VEK_PROGRAMS} PROPERTIES INSTALL_RPATH "$ORIGIN/${VEK_BIN_TO_LIB}")
# vekrun needs no library (it is static, but in sanitizer builds).
set_target_properties(vekrun PROPERTIES INSTALL_RPATH "")
install(TARGETS ${VEK_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Public headers: the wire records and codes, the transport, the calls, the
# runtime's declarations and the logging facility.
install(FILES ${PROJECT_SOURCE_DIR}/include/minix/ipc.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/minix)
file(GLOB VEK_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/include/vek/*.h)
install(FILES ${VEK_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vek)

# Man pages (vektrace's with the program, which needs libpcap), the
# Wireshark dissector (load it with tshark -X lua_script:FILE, or copy it
# into the personal plugin folder with tools/wireshark/install.sh) and the
# programming guide.
install(FILES ${PROJECT_SOURCE_DIR}/man/vekkernel.1 ${PROJECT_SOURCE_DIR}/man/vekpm.1
  ${PROJECT_SOURCE_DIR}/man/vekrun.1 ${PROJECT_SOURCE_DIR}/man/vekps.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET vektrace)
  install(FILES ${PROJECT_SOURCE_DIR}/man/vektrace.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
if(TARGET vekweb)
  install(FILES ${PROJECT_SOURCE_DIR}/man/vekweb.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
if(TARGET vekexplore)
  install(FILES ${PROJECT_SOURCE_DIR}/man/vekexplore.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
# The system's servers (section 8).
install(FILES ${PROJECT_SOURCE_DIR}/man/vekrs.8 ${PROJECT_SOURCE_DIR}/man/vekds.8
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# The C API (section 3); a page for each call, the families' pages by .so link.
file(GLOB VEK_MAN3_PAGES ${PROJECT_SOURCE_DIR}/man/*.3)
install(FILES ${VEK_MAN3_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${VEK_WIRESHARK_DIR}/vek.lua
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vek/wireshark)
# The protocol table for the shell and for the Python package, which finds
# it beside the libraries it loads.
install(FILES ${VEK_WIRE_DIR}/vekwire.sh ${VEK_WIRE_DIR}/vekwire.py
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vek)
install(FILES ${PROJECT_SOURCE_DIR}/docs/api.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# CMake package: find_package(vek) gives vek::kcall (which brings vek::vekipc
# and the include directory along) and vek::vekipc.
install(EXPORT vekTargets NAMESPACE vek:: DESTINATION ${VEK_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vekConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vekConfig.cmake
  INSTALL_DESTINATION ${VEK_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vekConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vekConfig.cmake ${PROJECT_BINARY_DIR}/vekConfigVersion.cmake
  DESTINATION ${VEK_INSTALL_CMAKEDIR})

# pkg-config file. The prefix is only known when installing (cmake --install
# --prefix may differ from the configured one), so the file is written then,
# with the prefix actually used; DESTDIR is honoured for staged installs.
set(VEK_PC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/vek.pc.in)
install(CODE "
  set(VEK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(VEK_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(VEK_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VEK_PC_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(VEK_PC_VERSION \"${PROJECT_VERSION}\")
  set(VEK_PC_FILE \"\${CMAKE_INSTALL_PREFIX}/${VEK_INSTALL_PKGCONFIGDIR}/vek.pc\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${VEK_PC_FILE}\")
  configure_file(\"${VEK_PC_TEMPLATE}\" \"\$ENV{DESTDIR}\${VEK_PC_FILE}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${VEK_PC_FILE}\")
")
