#!/usr/bin/env bash
# Static checks: the formatting of every C and C++ source (.clang-format),
# then, over the library and the host programs, clang-tidy with the checks
# chosen in .clang-tidy and cppcheck (suppressions with their reasons in
# .cppcheck-suppressions). Both read the compile commands of a clang
# configure in build-static; nothing is built. Any finding fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
echo "clang-format"
# The README's C examples are left as they are: the README shows them exactly.
git ls-files -z '*.c' '*.cpp' '*.h' ':!:tests/core/examples/*' |
  xargs -0 clang-format-14 --dry-run --Werror
cmake -S . -B build-static -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DQUORLANE_BUILD_TESTS=OFF -DQUORLANE_BUILD_TOOLS=ON >/dev/null
# The one generated source the checked code includes: quorlane-ros2's DDS
# types, made by idlc (when Cyclone DDS is installed). grep reads the whole
# list: with -q it would stop early and the pipe fail.
if cmake --build build-static --target help | grep quorlane_ros2_idl_generate >/dev/null; then
  cmake --build build-static --target quorlane_ros2_idl_generate >/dev/null
fi
echo "clang-tidy"
run-clang-tidy-14 -p build-static -quiet -j "$(nproc)" '/(Quorlane|tools)/.*\.cpp$'
echo "cppcheck"
cppcheck --project=build-static/compile_commands.json --std=c++17 \
  --enable=warning,performance,portability --suppress=missingIncludeSystem \
  --suppressions-list=.cppcheck-suppressions --inline-suppr \
  --error-exitcode=1 --quiet -j "$(nproc)"
echo "static checks clean"
