# Installs the Windows build into a fresh prefix and checks what a Windows
# user gets: the DLL, both import libraries, the .def, the header and a CMake
# package whose target names quorlane.lib for MSVC and libquorlane.dll.a for
# MinGW. Then a MinGW consumer built through the installed package runs under
# Wine with the installed DLL beside it.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DLIBDIR=... -DTOOLCHAIN=...
#         -DWINE_RUN=... -DGENERATOR=... -P install_windows.cmake
cmake_minimum_required(VERSION 3.25)

set(script install_windows)
include(${CMAKE_CURRENT_LIST_DIR}/install_support.cmake)
require_variables(BUILD_DIR WORK_DIR SOURCE_DIR LIBDIR TOOLCHAIN WINE_RUN GENERATOR)

set(prefix "${WORK_DIR}/prefix")
set(package_dir "${prefix}/${LIBDIR}/cmake/Quorlane")
install_fresh(PREFIX "${prefix}" FILES bin/quorlane.dll ${LIBDIR}/quorlane.lib
  ${LIBDIR}/libquorlane.dll.a ${LIBDIR}/quorlane.def include/quorlane.h
  ${LIBDIR}/cmake/Quorlane/QuorlaneConfig.cmake)

# The package's import library for one kind of compiler, in every configuration.
function(expect_import_library as_msvc expected)
  run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}/import_library_choice"
    -B "${WORK_DIR}/choice-msvc-${as_msvc}" -DAS_MSVC=${as_msvc} "-DQuorlane_DIR=${package_dir}")
  string(REGEX MATCHALL "import library [A-Z]+: [^\n]*" choices "${run_output}")
  if(NOT choices)
    message(FATAL_ERROR "install_windows: the package shows no import library\n${run_output}")
  endif()
  foreach(choice IN LISTS choices)
    if(NOT choice MATCHES ": ${prefix}/${LIBDIR}/${expected}$")
      message(FATAL_ERROR "install_windows: AS_MSVC=${as_msvc}: ${choice}, not ${expected}")
    endif()
  endforeach()
  message(STATUS "AS_MSVC=${as_msvc}: ${choices}")
endfunction()

expect_import_library(ON quorlane.lib)
expect_import_library(OFF libquorlane.dll.a)

# A MinGW program through the installed package, run as a user ships it: the
# DLL copied beside the program.
set(build "${WORK_DIR}/consumer")
run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}/consumer" -B "${build}" -G "${GENERATOR}"
  "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" "-DQuorlane_DIR=${package_dir}")
run("${CMAKE_COMMAND}" --build "${build}")
file(COPY "${prefix}/bin/quorlane.dll" DESTINATION "${build}")
run("${WINE_RUN}" "${build}/consumer.exe")
message(STATUS "consumer.exe: ${run_output}")
