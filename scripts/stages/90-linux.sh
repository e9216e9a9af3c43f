#!/usr/bin/env bash
# The main Linux build and its CTest run.
set -euo pipefail
cd "$(dirname "$0")/../.."
werror=OFF
if [[ -n "${CI:-}" ]]; then werror=ON; fi
cmake --preset default -DQUORLANE_WERROR=$werror
cmake --build --preset default -j "$(nproc)"
ctest --preset default -j "$(nproc)"
