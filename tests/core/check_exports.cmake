# Checks that a shared library defines exactly the functions listed in
# EXPECTED (one name a line) as dynamic symbols, and nothing else of its own.
#   cmake -DNM=<nm> -DLIBRARY=<libquorlane.so> -DEXPECTED=<list> -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)
foreach(variable NM LIBRARY EXPECTED)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check_exports: ${variable} is not set")
  endif()
endforeach()

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "check_exports: ${NM} failed on ${LIBRARY}")
endif()

# Symbols that the linker defines in every shared library.
set(linker_symbols _init _fini __bss_start _edata _end)

string(REPLACE "\n" ";" lines "${listing}")
set(defined "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    set(name "${CMAKE_MATCH_1}")
    # Versioned names read name@VERSION; the version node is no symbol of ours.
    string(REGEX REPLACE "@.*$" "" name "${name}")
    if(NOT name IN_LIST linker_symbols AND NOT line MATCHES " A ")
      list(APPEND defined "${name}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES defined)
list(SORT defined)

file(STRINGS "${EXPECTED}" expected)
list(SORT expected)

set(missing ${expected})
list(REMOVE_ITEM missing ${defined})
set(extra ${defined})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  list(JOIN missing " " missing_text)
  list(JOIN extra " " extra_text)
  message(FATAL_ERROR "check_exports: ${LIBRARY}\n"
    "missing: ${missing_text}\nnot expected: ${extra_text}")
endif()
list(LENGTH defined count)
message(STATUS "check_exports: ${LIBRARY} defines exactly the ${count} listed functions")
