# What the host programs need in the Windows cross build, so that their own
# find_package calls find it:
# - CLI11, header-only: Debian's headers, copied into the build folder (the
#   build machine's include folder must not reach the target's compiler);
# - libpng: Debian's libpng1.6 source package compiled for the target as a
#   static library, on the static zlib of Debian's libz-mingw-w64-dev.
set(quorlane_deps "${CMAKE_BINARY_DIR}/_deps")

find_path(QUORLANE_HOST_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT QUORLANE_HOST_CLI11_INCLUDE)
  message(FATAL_ERROR "No CLI11 headers: install Debian's libcli11-dev (scripts/install-deps)")
endif()
file(COPY "${QUORLANE_HOST_CLI11_INCLUDE}/CLI" DESTINATION "${quorlane_deps}/cli11/include")
file(WRITE "${quorlane_deps}/cli11/CLI11Config.cmake"
  "if(NOT TARGET CLI11::CLI11)\n"
  "  add_library(CLI11::CLI11 INTERFACE IMPORTED)\n"
  "  set_target_properties(CLI11::CLI11 PROPERTIES\n"
  "    INTERFACE_INCLUDE_DIRECTORIES \"${quorlane_deps}/cli11/include\")\n"
  "endif()\n")
set(CLI11_DIR "${quorlane_deps}/cli11" CACHE PATH "CLI11 for the target" FORCE)

# Static zlib only: its import library would make the programs need zlib1.dll.
find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
find_path(ZLIB_INCLUDE_DIR zlib.h REQUIRED)

quorlane_debian_source(libpng1.6 quorlane_png_source)
set(quorlane_png_parts png pngerror pngget pngmem pngpread pngread pngrio pngrtran pngrutil
    pngset pngtrans pngwio pngwrite pngwtran pngwutil)
list(TRANSFORM quorlane_png_parts PREPEND "${quorlane_png_source}/")
list(TRANSFORM quorlane_png_parts APPEND ".c")
configure_file("${quorlane_png_source}/scripts/pnglibconf.h.prebuilt"
  "${quorlane_deps}/libpng/include/pnglibconf.h" COPYONLY)
add_library(quorlane_png STATIC ${quorlane_png_parts})
target_include_directories(quorlane_png SYSTEM PUBLIC
  "${quorlane_png_source}" "${quorlane_deps}/libpng/include" "${ZLIB_INCLUDE_DIR}")
target_link_libraries(quorlane_png PUBLIC "${ZLIB_LIBRARY}")
add_library(PNG::PNG ALIAS quorlane_png)
# FindPNG then only confirms what is here.
set(PNG_LIBRARY "$<TARGET_FILE:quorlane_png>" CACHE STRING "libpng for the target" FORCE)
set(PNG_PNG_INCLUDE_DIR "${quorlane_png_source}" CACHE PATH "png.h for the target" FORCE)
