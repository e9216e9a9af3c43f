#!/usr/bin/env bash
# The Windows x86-64 cross build (MinGW-w64): quorlane.dll, the host programs
# and the tests as .exe files, and the whole CTest suite run under Wine.
set -euo pipefail
cd "$(dirname "$0")/../.."
werror=OFF
if [[ -n "${CI:-}" ]]; then werror=ON; fi
started=$SECONDS
cmake --preset windows -DQUORLANE_WERROR=$werror
cmake --build --preset windows -j "$(nproc)"
ctest --preset windows -j "$(nproc)"
echo "40-windows: built and tested in $((SECONDS - started)) s"
