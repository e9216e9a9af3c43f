# The Windows cross build: quorlane.dll, the test programs and the host
# programs land side by side in bin/, so every program finds the DLL. Programs
# run under Wine through bin/wine-run, the cross-compiling emulator that CTest
# and test discovery use.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")

set(quorlane_wine_required)
if(QUORLANE_BUILD_TESTS)
  set(quorlane_wine_required REQUIRED)
endif()
# Debian's wine64 package keeps its 64-bit loader outside PATH.
find_program(QUORLANE_WINE NAMES wine64 wine PATHS /usr/lib/wine ${quorlane_wine_required})

if(QUORLANE_WINE)
  get_filename_component(quorlane_wine_dir "${QUORLANE_WINE}" DIRECTORY)
  find_program(QUORLANE_WINESERVER NAMES wineserver64 wineserver
    HINTS "${quorlane_wine_dir}" PATHS /usr/lib/wine REQUIRED)
  # A Wine prefix of the build's own, made on first use.
  set(QUORLANE_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/wine-run.in" "${CMAKE_BINARY_DIR}/bin/wine-run"
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_BINARY_DIR}/bin/wine-run")
endif()

# quorlane_debian_source(package out_var): the folder of Debian's source
# package, fetched by scripts/windows-sources into _deps/debian/ on first use.
function(quorlane_debian_source package out_var)
  set(root "${CMAKE_BINARY_DIR}/_deps/debian")
  if(NOT EXISTS "${root}/${package}/.unpacked")
    execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/windows-sources" "${root}" ${package}
      RESULT_VARIABLE fetched)
    if(NOT fetched EQUAL 0)
      message(FATAL_ERROR "scripts/windows-sources could not fetch the ${package} source package")
    endif()
  endif()
  file(GLOB folders LIST_DIRECTORIES true "${root}/${package}/${package}-*")
  list(GET folders 0 folder)
  message(STATUS "${package} for Windows from ${folder}")
  set(${out_var} "${folder}" PARENT_SCOPE)
endfunction()
