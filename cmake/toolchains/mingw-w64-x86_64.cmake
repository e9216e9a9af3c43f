# Cross-build for Windows x86-64 with Debian's MinGW-w64 (g++-mingw-w64-x86-64).
# The posix thread model is taken so that std::thread and std::mutex work in
# tests and host programs; its winpthread is linked statically like the GCC
# run-time, so quorlane.dll and the .exe files need no MinGW DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUORLANE_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${QUORLANE_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QUORLANE_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${QUORLANE_MINGW_TRIPLE}-windres)

# Libraries and headers of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QUORLANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static links libgcc, libstdc++ and winpthread into every DLL and program;
# the Windows system DLLs stay dynamic (they are import libraries).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
# Release programs carry no symbol table. quorlane.dll, what users copy, is
# stripped after the link, its symbols and debug information moved into
# quorlane.dll.debug (WindowsDebugSymbols.cmake).
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
