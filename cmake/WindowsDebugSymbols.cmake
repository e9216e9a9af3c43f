# quorlane_debug_symbols_file(target objects...): the DLL's symbols and DWARF
# debug information go into a file of their own beside it, <dll>.debug, and the DLL
# is stripped and points at that file (a .gnu_debuglink section), so the DLL
# users copy stays small while gdb (also under Wine) finds the symbols. GCC
# writes DWARF only; Visual Studio's debugger reads PDB files, which this
# build cannot make. The debug file is installed beside the DLL.
include(GNUInstallDirs)
find_program(QUORLANE_OBJCOPY NAMES ${QUORLANE_MINGW_TRIPLE}-objcopy REQUIRED)

# objects: the object libraries that the DLL is linked from.
function(quorlane_debug_symbols_file target)
  foreach(objects IN LISTS ARGN)
    target_compile_options(${objects} PRIVATE -g)
  endforeach()
  set(dll "$<TARGET_FILE_NAME:${target}>")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${QUORLANE_OBJCOPY}" --only-keep-debug "${dll}" "${dll}.debug"
    COMMAND "${QUORLANE_OBJCOPY}" --strip-all "--add-gnu-debuglink=${dll}.debug" "${dll}"
    WORKING_DIRECTORY "$<TARGET_FILE_DIR:${target}>"
    COMMENT "Moving the symbols of ${target} into a debug file of its own"
    VERBATIM)
  install(FILES "$<TARGET_FILE:${target}>.debug" DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
