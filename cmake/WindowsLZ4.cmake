# LZ4 for the Windows cross build: Debian's LZ4 source package, fetched into
# the build folder by scripts/windows-sources and compiled here for the target
# as a static library, the target LZ4::lz4. Only the block API (lz4.c) is used.
set(QUORLANE_LZ4_SOURCE_ROOT "${CMAKE_BINARY_DIR}/_deps/lz4-debian")

file(GLOB quorlane_lz4_dirs LIST_DIRECTORIES true "${QUORLANE_LZ4_SOURCE_ROOT}/lz4-*/lib")
if(NOT quorlane_lz4_dirs)
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/windows-sources" "${QUORLANE_LZ4_SOURCE_ROOT}"
    RESULT_VARIABLE quorlane_lz4_fetch)
  if(NOT quorlane_lz4_fetch EQUAL 0)
    message(FATAL_ERROR "scripts/windows-sources could not fetch the LZ4 source package")
  endif()
  file(GLOB quorlane_lz4_dirs LIST_DIRECTORIES true "${QUORLANE_LZ4_SOURCE_ROOT}/lz4-*/lib")
endif()
list(GET quorlane_lz4_dirs 0 QUORLANE_LZ4_LIB_DIR)
message(STATUS "LZ4 for Windows from ${QUORLANE_LZ4_LIB_DIR}")

add_library(quorlane_lz4 STATIC "${QUORLANE_LZ4_LIB_DIR}/lz4.c")
target_include_directories(quorlane_lz4 SYSTEM PUBLIC "${QUORLANE_LZ4_LIB_DIR}")
set_target_properties(quorlane_lz4 PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(LZ4::lz4 ALIAS quorlane_lz4)
