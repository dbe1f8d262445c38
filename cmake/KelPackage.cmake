# What integrators build against: the headers, the pkg-config file kel.pc
# and the CMake package kel (find_package(kel CONFIG): kel::kelbitmap,
# kel::kellog, kel::headers, and kel::lua for hosts).
#
# Included from the top-level CMakeLists.txt after the libraries are defined.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/Source/Include/ DESTINATION ${KEL_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
install(TARGETS kel_include EXPORT kelTargets)

# The pkg-config file. Its prefix is found from the file's own place, so that
# cmake --install --prefix and DESTDIR hold. The headers call log4cplus and
# Lua inline, hence Requires, not Requires.private.
file(RELATIVE_PATH KEL_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" KEL_PC_TO_PREFIX "${KEL_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kel.pc.in ${PROJECT_BINARY_DIR}/kel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The CMake package.
install(EXPORT kelTargets NAMESPACE kel:: DESTINATION ${KEL_INSTALL_CMAKEDIR}
        FILE kelTargets.cmake)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kelConfig.cmake
  INSTALL_DESTINATION ${KEL_INSTALL_CMAKEDIR}
  PATH_VARS KEL_INSTALL_PLUGINDIR KEL_INSTALL_LUADIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kelConfig.cmake ${PROJECT_BINARY_DIR}/kelConfigVersion.cmake
        DESTINATION ${KEL_INSTALL_CMAKEDIR})
