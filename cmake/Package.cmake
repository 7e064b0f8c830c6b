# Debian packages, made with `cpack -G DEB` in a build configured with
# CMAKE_INSTALL_PREFIX=/usr (the `package` preset): `ombrix`, what runs (the
# command and daemon, the validator, libombrix-0.3, the ostrel sink and the
# systemd user units), and `ombrix-dev`, what a module is built with (kel
# and the module view's headers, pkg-config files, the CMake package).
set(CPACK_PACKAGE_NAME ombrix)
set(CPACK_PACKAGE_VENDOR "the ombrix-ostrel developers")
set(CPACK_PACKAGE_CONTACT "ombrix-ostrel developers <ombrix@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Media graph daemon, command and host library, with the ostrel sink")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL runtime dev)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ombrix)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ombrix-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Media graph daemon (ombrix serve), the ombrix command, the module validator,\n libombrix-0.3 and the ostrel sink module, with systemd user units that start\n the daemon on a client's first connection.")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Headers, pkg-config files and the CMake package for building ombrix modules.")

# The runtime's library dependencies come from its binaries; libombrix-0.3
# inside it is its own.
find_program(OMBRIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(OMBRIX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libsndfile1, libsamplerate0")
endif()
# Modules are built with pkg-config or CMake, against this very runtime.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "ombrix (= ${PROJECT_VERSION}), pkg-config")

include(CPack)
