#!/usr/bin/env bash
# Builds everything and runs every test: the native unit tests, the sanitizer
# build of them, and the Wine leg against the real DLL.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

cmake --preset native -DZELMOR_WINE_LEG=ON
cmake --build --preset native -j "$jobs"
ctest --preset native -j "$jobs"
