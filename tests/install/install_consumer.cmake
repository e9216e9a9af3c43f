# Installs a Quorlane build into a fresh prefix, then builds and runs a
# consumer program against it three ways: as a CMake project through the
# package and through pkg-config, and with the compiler and pkg-config alone,
# as the README shows. Only what lies under the prefix may be found, and each
# program runs without LD_LIBRARY_PATH, loading the library of the prefix.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DLIBDIR=...
#         -DGENERATOR=... -DC_COMPILER=... [-DCONFIG=...] -P install_consumer.cmake
cmake_minimum_required(VERSION 3.25)

set(script install_consumer)
include(${CMAKE_CURRENT_LIST_DIR}/install_support.cmake)
require_variables(BUILD_DIR WORK_DIR CONSUMER_DIR LIBDIR GENERATOR C_COMPILER)

set(prefix "${WORK_DIR}/prefix")
set(config_option "")
if(CONFIG)
  set(config_option --config "${CONFIG}")
endif()
install_fresh(PREFIX "${prefix}" OPTIONS ${config_option} FILES include/quorlane.h
  ${LIBDIR}/pkgconfig/quorlane.pc ${LIBDIR}/cmake/Quorlane/QuorlaneConfig.cmake)

# Builds the consumer with the given way of finding Quorlane and runs it.
function(build_and_run name use_pkg_config)
  set(build "${WORK_DIR}/${name}")
  run("${CMAKE_COMMAND}" -E env
      "PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig" PKG_CONFIG_PATH=
    "${CMAKE_COMMAND}" -S "${CONSUMER_DIR}" -B "${build}" -G "${GENERATOR}"
      "-DCMAKE_C_COMPILER=${C_COMPILER}"
      "-DCMAKE_PREFIX_PATH=${prefix}"
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
      -DQUORLANE_USE_PKG_CONFIG=${use_pkg_config})
  if(NOT use_pkg_config AND NOT run_output MATCHES "Quorlane package: ${prefix}/")
    message(FATAL_ERROR "install_consumer: the package was not found in the prefix\n${run_output}")
  endif()
  run("${CMAKE_COMMAND}" --build "${build}" ${config_option})
  file(GLOB_RECURSE programs "${build}/consumer" "${build}/consumer.exe")
  if(NOT programs)
    message(FATAL_ERROR "install_consumer: ${name} built no consumer program")
  endif()
  list(GET programs 0 program)
  run_from_prefix(${name} "${program}")
endfunction()

# Runs a consumer program without LD_LIBRARY_PATH; the loader must take the
# library of the prefix, not one installed elsewhere.
function(run_from_prefix name program)
  run(ldd "${program}")
  if(NOT run_output MATCHES "libquorlane\\.so[^ ]* => (/[^ ]+)")
    message(FATAL_ERROR "install_consumer: ${name} does not find libquorlane\n${run_output}")
  endif()
  file(REAL_PATH "${CMAKE_MATCH_1}" loaded)
  file(REAL_PATH "${prefix}/${LIBDIR}" libdir)
  get_filename_component(loaded_dir "${loaded}" DIRECTORY)
  if(NOT loaded_dir STREQUAL libdir)
    message(FATAL_ERROR "install_consumer: ${name} loads ${loaded}, not the prefix's library")
  endif()
  run("${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH "${program}")
  message(STATUS "${name}: ${run_output}")
endfunction()

# cc consumer.c $(pkg-config --cflags --libs quorlane) $(pkg-config --variable=rpath quorlane)
function(build_with_command_line)
  find_program(PKG_CONFIG_EXECUTABLE NAMES pkg-config REQUIRED)
  set(pkg_config "${CMAKE_COMMAND}" -E env "PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig"
    PKG_CONFIG_PATH= "${PKG_CONFIG_EXECUTABLE}")
  run(${pkg_config} --cflags --libs quorlane)
  separate_arguments(flags UNIX_COMMAND "${run_output}")
  run(${pkg_config} --variable=rpath quorlane)
  separate_arguments(rpath UNIX_COMMAND "${run_output}")
  set(program "${WORK_DIR}/command-line/consumer")
  file(MAKE_DIRECTORY "${WORK_DIR}/command-line")
  run("${C_COMPILER}" "${CONSUMER_DIR}/consumer.c" ${flags} ${rpath} -o "${program}")
  run_from_prefix(command-line "${program}")
endfunction()

build_and_run(cmake-package OFF)
build_and_run(pkg-config ON)
build_with_command_line()
