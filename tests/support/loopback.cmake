# quorlane_loopback: the raw loopback peers of tests/support/loopback.h, one
# library for the tests and the fuzzers (without GoogleTest, which the
# fuzzers do not link). Included by both; the first defines it.
if(TARGET quorlane_loopback)
  return()
endif()
add_library(quorlane_loopback STATIC ${CMAKE_CURRENT_LIST_DIR}/loopback.cpp)
target_include_directories(quorlane_loopback PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quorlane_loopback PUBLIC quorlane_internal)
quorlane_warnings(quorlane_loopback)
