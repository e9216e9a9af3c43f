# GoogleTest for the Windows cross build: the sources that Debian's googletest
# package installs, compiled for the target inside the build folder. Defines
# GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main.
set(QUORLANE_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources")
if(NOT EXISTS "${QUORLANE_GOOGLETEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "No GoogleTest sources in ${QUORLANE_GOOGLETEST_SOURCE}: "
                      "install Debian's googletest package (scripts/install-deps)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory("${QUORLANE_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/_deps/googletest"
  EXCLUDE_FROM_ALL SYSTEM)
