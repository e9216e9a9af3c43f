#!/usr/bin/env bash
# The library, tests and tools built with AddressSanitizer and
# UndefinedBehaviorSanitizer (preset sanitize, build-sanitize/) and the whole
# CTest suite run on them. Every sanitizer stops the process at its first
# report, leak checks run at every exit, and reports are also written under
# build-sanitize/sanitizer-reports/, so that a report from a process whose
# exit status a test does not look at still fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
werror=OFF
if [[ -n "${CI:-}" ]]; then werror=ON; fi
cmake --preset sanitize -DQUORLANE_WERROR=$werror -DQUORLANE_BUILD_TESTS=ON \
  -DQUORLANE_BUILD_TOOLS=ON >/dev/null
cmake --build --preset sanitize -j "$(nproc)"

reports="$PWD/build-sanitize/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
# The install test's consumer is an ordinary program, which cannot load a
# library built with the sanitizers; the main build runs it.
status=0
# Left out: the install consumer build, and the scenarios about pace and
# rendering (a browser drawing the page, a recorder keeping up with 30 fps,
# a page under a connection flood, an hour compressed into a soak, DDS
# discovery across namespaces), which the main stage runs: their code paths
# run sanitized in the other scenarios, and slowed down by the sanitizers
# they would only measure the slowdown.
skipped='^(Install\.ConsumerBuildsAgainstThePackage|view\.browser|view\.hostile_load'
skipped+='|recording\.keeps_every_frame|faults\.mediator_soak|ros2\.three_sites)$'
ctest --preset sanitize -j "$(nproc)" -E "$skipped" || status=$?

if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports:"
  for report in "$reports"/*; do
    echo "---- $report"
    cat "$report"
  done
  status=1
fi
exit "$status"
