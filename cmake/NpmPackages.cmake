# npm packages of the viewer page and the tests, installed at build time into
# the build tree (QUORLANE_NPM_DIR/node_modules), never into the repository.
# Targets that need them depend on npm-packages. Without npm the target is
# absent and QUORLANE_NPM_DIR is empty.
find_program(QUORLANE_NPM npm)
set(QUORLANE_NPM_DIR "")
if(QUORLANE_NPM)
  set(QUORLANE_NPM_DIR "${CMAKE_BINARY_DIR}/npm")
  set(manifest "${CMAKE_SOURCE_DIR}/cmake/npm/package.json")
  set(stamp "${QUORLANE_NPM_DIR}/installed.stamp")
  file(MAKE_DIRECTORY "${QUORLANE_NPM_DIR}")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${manifest}" package.json
    COMMAND "${QUORLANE_NPM}" install --no-audit --no-fund --no-package-lock --loglevel=error
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    WORKING_DIRECTORY "${QUORLANE_NPM_DIR}"
    DEPENDS "${manifest}"
    COMMENT "Installing the npm packages into ${QUORLANE_NPM_DIR}"
    VERBATIM)
  add_custom_target(npm-packages ALL DEPENDS "${stamp}")
endif()
