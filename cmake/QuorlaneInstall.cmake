# Installs the header, the library, a CMake package (Quorlane::quorlane) and
# a pkg-config file; quorlane_install_program installs a host program.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# quorlane_install_program(target): installs the program into the bin folder
# with a run path to the library folder relative to the program itself, so that
# an installed program finds the installed library wherever the prefix lies.
function(quorlane_install_program target)
  if(NOT WIN32)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
      set(run_path "${CMAKE_INSTALL_LIBDIR}")
    else()
      file(RELATIVE_PATH bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
      set(run_path "$ORIGIN/${bin_to_lib}")
    endif()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${run_path}")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

install(TARGETS quorlane EXPORT QuorlaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT QuorlaneTargets NAMESPACE Quorlane::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quorlane)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorlaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuorlaneConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quorlane)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorlaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorlaneConfig.cmake
  ${PROJECT_BINARY_DIR}/QuorlaneConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quorlane)
# quorlane.pc finds the prefix from where it lies itself, so that an install
# into another prefix (cmake --install --prefix) or a moved tree still works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QUORLANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(QUORLANE_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorlane.pc.in ${PROJECT_BINARY_DIR}/quorlane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorlane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
