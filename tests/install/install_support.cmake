# What the install scripts share: the variables they are given, commands that
# must succeed, and a fresh install into WORK_DIR/prefix. A script sets
# `script` to its name, which its failures begin with, before it includes this.

# Fails unless every variable named is set.
function(require_variables)
  foreach(variable ${ARGN})
    if(NOT DEFINED ${variable})
      message(FATAL_ERROR "${script}: ${variable} is not set")
    endif()
  endforeach()
endfunction()

# Runs a command that must succeed; its output in run_output.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${script}: failed (${result}): ${command}\n${output}")
  endif()
  set(run_output "${output}" PARENT_SCOPE)
endfunction()

# Installs BUILD_DIR into a fresh prefix and fails unless each file of FILES
# lies under it: install_fresh(PREFIX dir [OPTIONS install options...] FILES ...).
function(install_fresh)
  cmake_parse_arguments(PARSE_ARGV 0 install "" PREFIX "OPTIONS;FILES")
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${install_PREFIX}" ${install_OPTIONS})
  foreach(file ${install_FILES})
    if(NOT EXISTS "${install_PREFIX}/${file}")
      message(FATAL_ERROR "${script}: ${file} is not installed")
    endif()
  endforeach()
endfunction()
