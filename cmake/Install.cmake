# Installation: kel headers, the module's view of the host headers,
# libombrix-0.3, the modules, the ombrix command, pkg-config files and a CMake
# package, so that module authors can build against an installed tree.
include(CMakePackageConfigHelpers)

set(OMBRIX_API_DIR ombrix-0.3)
set(OMBRIX_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/${OMBRIX_API_DIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/kel/include/kel
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

# Only the module's view of the host, its folder as a whole: the daemon API
# and the test controls live in folders of their own.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/module-view/include/ombrix
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${OMBRIX_API_DIR} FILES_MATCHING PATTERN "*.h")

install(TARGETS kel EXPORT OmbrixTargets)
if(TARGET ombrix-0.3)
  install(TARGETS ombrix-0.3 EXPORT OmbrixTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(TARGET ombrix)
  # The installed command finds the installed library next to it.
  file(RELATIVE_PATH rel_libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(ombrix PROPERTIES INSTALL_RPATH "$ORIGIN/${rel_libdir}")
  install(TARGETS ombrix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET ombrix-validate)
    # `ombrix validate` runs it from beside itself
    set_target_properties(ombrix-validate PROPERTIES INSTALL_RPATH "$ORIGIN/${rel_libdir}")
    install(TARGETS ombrix-validate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  if(TARGET ombrix-validate-rtsan)
    # the validator's second real-time run, found beside it
    set_target_properties(ombrix-validate-rtsan PROPERTIES INSTALL_RPATH "$ORIGIN/${rel_libdir}")
    install(TARGETS ombrix-validate-rtsan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endif()
if(TARGET ombrix-module-ostrel-sink)
  install(TARGETS ombrix-module-ostrel-sink LIBRARY DESTINATION ${OMBRIX_INSTALL_MODULEDIR})
endif()

install(EXPORT OmbrixTargets NAMESPACE Ombrix::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ombrix)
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
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ombrix)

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
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
