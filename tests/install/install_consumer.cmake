# Installs a Quorlane build into a fresh prefix, then configures, builds and
# runs a consumer program against it twice: through the CMake package and
# through pkg-config. Only what lies under the prefix may be found.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DLIBDIR=...
#         -DGENERATOR=... -DC_COMPILER=... [-DCONFIG=...] -P install_consumer.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable BUILD_DIR WORK_DIR CONSUMER_DIR LIBDIR GENERATOR C_COMPILER)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "install_consumer: ${variable} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "install_consumer: failed (${result}): ${command}\n${output}")
  endif()
  set(run_output "${output}" PARENT_SCOPE)
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

set(config_option "")
if(CONFIG)
  set(config_option --config "${CONFIG}")
endif()
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" ${config_option})

foreach(file include/quorlane.h ${LIBDIR}/pkgconfig/quorlane.pc
    ${LIBDIR}/cmake/Quorlane/QuorlaneConfig.cmake)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "install_consumer: ${file} is not installed")
  endif()
endforeach()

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
  run("${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${prefix}/${LIBDIR}" "${program}")
  message(STATUS "${name}: ${run_output}")
endfunction()

build_and_run(cmake-package OFF)
build_and_run(pkg-config ON)
