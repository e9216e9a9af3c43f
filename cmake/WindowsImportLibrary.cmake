# quorlane_msvc_import_library(target): beside MinGW's import library
# (libquorlane.dll.a) the build writes, for Visual Studio users, quorlane.def
# (MinGW's linker lists what the DLL exports) and quorlane.lib, an import
# library in Microsoft's format that llvm-dlltool makes from the .def. Both
# are installed into the library folder; the CMake package hands quorlane.lib
# to MSVC compilers (QuorlaneImportLibrary.cmake).
include(GNUInstallDirs)
find_program(QUORLANE_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
if(NOT QUORLANE_LLVM_DLLTOOL)
  message(FATAL_ERROR "No llvm-dlltool: install Debian's llvm-14 (scripts/install-deps all)")
endif()

function(quorlane_msvc_import_library target)
  set(def "${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${target}.def")
  set(lib "${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${target}.lib")
  target_link_options(${target} PRIVATE "LINKER:--output-def,${def}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${QUORLANE_LLVM_DLLTOOL}" -m i386:x86-64 -d "${def}"
            -D "$<TARGET_FILE_NAME:${target}>" -l "${lib}"
    BYPRODUCTS "${def}" "${lib}"
    COMMENT "Writing the MSVC import library ${target}.lib"
    VERBATIM)
  install(FILES "${def}" "${lib}" DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/QuorlaneImportLibrary.cmake"
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quorlane)
endfunction()
