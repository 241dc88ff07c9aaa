#!/usr/bin/env bash
# Builds everything and runs every test:
#   native  the unit tests, the corpus replay, the stand-in store under faults,
#           and the Wine leg: the real DLL's tests and the soak that compares it
#           with the native library over a million calls;
#   strict  every target (library, DLL, command, tests, benchmarks) built with
#           warnings as errors, and its tests but the Wine leg run again;
#   asan    the same library and test suite under AddressSanitizer and UBSan;
#   fuzz    every fuzz target under libFuzzer (clang): corpus replay and a short
#           fuzzing run of each, in parallel.
# Every stage runs even when an earlier one failed; the command fails if any did.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
jobs=$(nproc)
failed=()

stage() {
  local name=$1
  shift
  echo "=== $name: $*"
  if ! "$@"; then
    failed+=("$name")
    return 1
  fi
}

run_preset() {
  local preset=$1
  shift
  stage "$preset configure" cmake --preset "$preset" "$@" &&
    stage "$preset build" cmake --build --preset "$preset" -j "$jobs" &&
    stage "$preset tests" ctest --preset "$preset" -j "$jobs"
}

# The demo may have configured build/ without tests and benchmarks.
run_preset native -DZELMOR_WINE_LEG=ON -DZELMOR_BUILD_TESTS=ON -DZELMOR_BUILD_BENCH=ON
run_preset strict
run_preset asan
run_preset fuzz

# Figures of the fuzzing runs, one line per target.
if compgen -G "build-fuzz/tests/fuzz/runs/*/figures" >/dev/null; then
  echo "=== fuzzing figures"
  cat build-fuzz/tests/fuzz/runs/*/figures
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
