# Installation: the library with its soname, the public header, zelk, a pkg-config file and a
# CMake package (find_package(zelk_core) gives the imported target zelk_core::zelk_core).
# Everything is relocatable: `cmake --install build --prefix DIR` works for any DIR.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

target_include_directories(zelk_core INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(zelk PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

install(TARGETS zelk_core EXPORT zelk_core_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zelk_core.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS zelk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# pkg-config: the prefix is found from the .pc file's own place.
set(ZELK_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ZELK_PC_TO_PREFIX /root/${ZELK_PC_DIR} /root)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zelk_core.pc.in ${PROJECT_BINARY_DIR}/zelk_core.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zelk_core.pc DESTINATION ${ZELK_PC_DIR})

set(ZELK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelk_core)
install(EXPORT zelk_core_targets NAMESPACE zelk_core:: FILE zelk_core-targets.cmake
  DESTINATION ${ZELK_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zelk_core-config.cmake.in
  ${PROJECT_BINARY_DIR}/zelk_core-config.cmake INSTALL_DESTINATION ${ZELK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelk_core-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelk_core-config.cmake
  ${PROJECT_BINARY_DIR}/zelk_core-config-version.cmake DESTINATION ${ZELK_CMAKE_DIR})
