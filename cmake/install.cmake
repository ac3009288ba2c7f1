# Installing vek: programs, libraries (with SONAME versions), public headers,
# man pages, a pkg-config file and a CMake package, so that a program of your
# own can be built against an installed vek with find_package(vek) or
# pkg-config. Included last by the top CMakeLists, once every module's targets
# exist; a module that is not part of this build is simply not installed.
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
set(VEK_EXPORTED_LIBS vekipc kcall)
set(VEK_OTHER_LIBS veklib cshim)
foreach(lib ${VEK_EXPORTED_LIBS} ${VEK_OTHER_LIBS})
  if(TARGET ${lib})
    set_target_properties(${lib} PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR}
      INSTALL_RPATH "$ORIGIN")
  endif()
endforeach()

set(VEK_EXPORT_TARGETS vek_headers)
foreach(lib ${VEK_EXPORTED_LIBS})
  if(TARGET ${lib})
    list(APPEND VEK_EXPORT_TARGETS ${lib})
  endif()
endforeach()
install(TARGETS ${VEK_EXPORT_TARGETS} EXPORT vekTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(lib ${VEK_OTHER_LIBS})
  if(TARGET ${lib})
    install(TARGETS ${lib} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()

# Programs.
foreach(prog vekkernel vekpm vekrun vektrace)
  if(TARGET ${prog})
    set_target_properties(${prog} PROPERTIES INSTALL_RPATH "$ORIGIN/${VEK_BIN_TO_LIB}")
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Public headers: the wire records and codes, the transport, the calls, the
# runtime's declarations and the logging facility.
install(FILES ${PROJECT_SOURCE_DIR}/include/minix/ipc.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/minix)
file(GLOB VEK_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/include/vek/*.h)
install(FILES ${VEK_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vek)

# Man pages.
file(GLOB VEK_MAN1_PAGES ${PROJECT_SOURCE_DIR}/man/*.1)
install(FILES ${VEK_MAN1_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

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
  set(VEK_PC_VERSION \"${PROJECT_VERSION}\")
  set(VEK_PC_FILE \"\${CMAKE_INSTALL_PREFIX}/${VEK_INSTALL_PKGCONFIGDIR}/vek.pc\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${VEK_PC_FILE}\")
  configure_file(\"${VEK_PC_TEMPLATE}\" \"\$ENV{DESTDIR}\${VEK_PC_FILE}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${VEK_PC_FILE}\")
")
