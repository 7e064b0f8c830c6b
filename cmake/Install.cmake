# Installation: kel headers, the module's view of the host headers,
# libombrix-0.3, the modules, the ombrix command, pkg-config files and a CMake
# package, so that module authors can build against an installed tree; and
# the systemd user units that start the daemon on a client's first
# connection. Two components: `runtime` (what runs) and `dev` (what a module
# is built with), the two Debian packages of cmake/Package.cmake.
include(CMakePackageConfigHelpers)

set(OMBRIX_API_DIR ombrix-0.3)
set(OMBRIX_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/${OMBRIX_API_DIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/kel/include/kel
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev FILES_MATCHING PATTERN "*.h")

# Only the module's view of the host, its folder as a whole: the daemon API
# and the test controls live in folders of their own.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/module-view/include/ombrix
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${OMBRIX_API_DIR} COMPONENT dev
        FILES_MATCHING PATTERN "*.h")

install(TARGETS kel EXPORT OmbrixTargets COMPONENT dev)
if(TARGET ombrix-0.3)
  install(TARGETS ombrix-0.3 EXPORT OmbrixTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
endif()
if(TARGET ombrix)
  # The installed command finds the installed library next to it.
  file(RELATIVE_PATH rel_libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(ombrix PROPERTIES INSTALL_RPATH "$ORIGIN/${rel_libdir}")
  install(TARGETS ombrix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  if(TARGET ombrix-validate)
    # `ombrix validate` runs it from beside itself
    set_target_properties(ombrix-validate PROPERTIES INSTALL_RPATH "$ORIGIN/${rel_libdir}")
    install(TARGETS ombrix-validate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
  if(TARGET ombrix-validate-rtsan)
    # the validator's second real-time run, found beside it
    set_target_properties(ombrix-validate-rtsan PROPERTIES INSTALL_RPATH "$ORIGIN/${rel_libdir}")
    install(TARGETS ombrix-validate-rtsan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endif()
if(TARGET ombrix-module-ostrel-sink)
  install(TARGETS ombrix-module-ostrel-sink LIBRARY DESTINATION ${OMBRIX_INSTALL_MODULEDIR}
          COMPONENT runtime)
endif()

install(EXPORT OmbrixTargets NAMESPACE Ombrix::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ombrix COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/templates/OmbrixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/OmbrixConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ombrix
  PATH_VARS OMBRIX_INSTALL_MODULEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OmbrixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OmbrixConfig.cmake
              ${PROJECT_BINARY_DIR}/OmbrixConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/module.map
              ${PROJECT_SOURCE_DIR}/cmake/OmbrixModule.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ombrix COMPONENT dev)

# pkg-config files find the prefix relative to themselves, so an installed
# tree may be moved (or installed with --prefix).
set(OMBRIX_PC_PREFIX "\${pcfiledir}/..")
string(REPLACE "/" ";" libdir_parts "${CMAKE_INSTALL_LIBDIR}")
foreach(part ${libdir_parts})
  string(APPEND OMBRIX_PC_PREFIX "/..")
endforeach()
foreach(pc kel libombrix-0.3)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/${pc}.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

# The user units: the socket unit listens where a client looks for the
# default daemon, and hands that socket to `ombrix serve`.
configure_file(${PROJECT_SOURCE_DIR}/host/systemd/ombrix.service.in
               ${PROJECT_BINARY_DIR}/systemd/ombrix.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/systemd/ombrix.service
              ${PROJECT_SOURCE_DIR}/host/systemd/ombrix.socket
        DESTINATION lib/systemd/user COMPONENT runtime)
