# quorlane_temp_dir: the fresh directories of tests/support/temp_dir.h, one
# library for the tests and the benchmarks (without GoogleTest, which the
# benchmarks do not link). Included by both; the first defines it.
if(TARGET quorlane_temp_dir)
  return()
endif()
add_library(quorlane_temp_dir STATIC ${CMAKE_CURRENT_LIST_DIR}/temp_dir.cpp)
target_include_directories(quorlane_temp_dir PUBLIC ${CMAKE_CURRENT_LIST_DIR})
quorlane_warnings(quorlane_temp_dir)
