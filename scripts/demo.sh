#!/usr/bin/env bash
# Builds the library and the zelmor command, then runs the demo. Only what
# the demo needs is installed and built: no tests, no benchmarks, no Wine
# (scripts/test.sh builds and runs those).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo
cmake --preset native -DZELMOR_WINE_LEG=OFF -DZELMOR_BUILD_TESTS=OFF -DZELMOR_BUILD_BENCH=OFF
cmake --build --preset native -j "$(nproc)"
if [ -x build/cli/zelmor ] && [ -x cli/demo.sh ]; then
  exec cli/demo.sh build/cli/zelmor
fi
echo "The zelmor command is not built yet; the library is at build/library/libZelmor_Dll.so"
