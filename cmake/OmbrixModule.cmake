# ombrix_add_module(NAME SOURCES... [OUTPUT_DIRECTORY dir])
#
# Builds libombrix-module-NAME.so: a shared object that exports exactly the
# module entry point; every other symbol is hidden. Used in this tree and,
# installed beside module.map, by the Ombrix CMake package, which sets
# OMBRIX_MODULE_LINK_LIBRARIES to its imported targets first. A module sees
# only the module's view of the host and kel: in this tree the library
# publishes nothing else, and installed only the view is there to see.
set(OMBRIX_MODULE_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/module.map)
if(NOT DEFINED OMBRIX_MODULE_LINK_LIBRARIES)
  set(OMBRIX_MODULE_LINK_LIBRARIES ombrix-module-view ombrix-0.3 kel)
endif()

function(ombrix_add_module name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES" ${ARGN})
  if(NOT ARG_OUTPUT_DIRECTORY AND DEFINED OMBRIX_MODULE_BUILD_DIR)
    set(ARG_OUTPUT_DIRECTORY ${OMBRIX_MODULE_BUILD_DIR})
  elseif(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(target ombrix-module-${name})
  add_library(${target} MODULE ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  set_target_properties(${target} PROPERTIES
    PREFIX "lib"
    OUTPUT_NAME "ombrix-module-${name}"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY}
    LINK_DEPENDS ${OMBRIX_MODULE_VERSION_SCRIPT})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${OMBRIX_MODULE_VERSION_SCRIPT} -Wl,--no-undefined)
  # Unique symbols would pin the object in memory and keep dlclose from
  # running its unload hook.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
  target_link_libraries(${target} PRIVATE ${OMBRIX_MODULE_LINK_LIBRARIES})
endfunction()
