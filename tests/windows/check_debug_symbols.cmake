# Checks that the DLL users copy carries no debug information but names its
# debug file, and that the debug file holds the DWARF information:
#   cmake -DOBJDUMP=... -DDLL=quorlane.dll -P check_debug_symbols.cmake
cmake_minimum_required(VERSION 3.25)

function(sections_of file out)
  execute_process(COMMAND "${OBJDUMP}" -h "${file}"
    OUTPUT_VARIABLE dump ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "objdump -h ${file} failed: ${errors}")
  endif()
  set(${out} "${dump}" PARENT_SCOPE)
endfunction()

sections_of("${DLL}" dll)
sections_of("${DLL}.debug" debug)
if(dll MATCHES "\\.debug_info")
  message(FATAL_ERROR "${DLL} still holds debug information")
endif()
if(NOT dll MATCHES "\\.gnu_debuglink")
  message(FATAL_ERROR "${DLL} names no debug file (.gnu_debuglink)")
endif()
if(NOT debug MATCHES "\\.debug_info")
  message(FATAL_ERROR "${DLL}.debug holds no debug information")
endif()
message(STATUS "${DLL}: stripped, its debug information in ${DLL}.debug")
