#!/usr/bin/env bash
# The native/DLL agreement test: runs the soak natively and under Wine with
# the same seed and calls, and compares every digest line.
# Samples of sine synthesis, where the two C runtimes may part in the last
# bit, are compared within a tolerance by compare_samples.
# usage: compare.sh NATIVE_SOAK WIN32_SOAK WINE_RUN COMPARE_SAMPLES CALLS WORKDIR
set -u
native=$1 win32=$2 wine_run=$3 compare_samples=$4 calls=$5 work=$6
seed=20261222
mkdir -p "$work"
cd "$work"
rm -f native.samples win32.samples
"$native" "$calls" "$seed" native.samples >"$work/native.txt" 2>"$work/native.err" &
native_pid=$!
# Under Wine a relative path names the same folder.
"$wine_run" "$win32" "$calls" "$seed" win32.samples >"$work/win32.txt" 2>"$work/win32.err"
win32_rc=$?
wait "$native_pid"
native_rc=$?
grep '^figures' "$work/native.txt" | sed 's/^/native: /'
grep '^figures' "$work/win32.txt" | sed 's/^/win32:  /'
rc=0
if [ "$native_rc" -ne 0 ] || [ "$win32_rc" -ne 0 ]; then
  echo "soak failed: native exit $native_rc, win32 exit $win32_rc"
  tail -20 "$work/native.err" "$work/win32.err"
  rc=1
fi
grep -E '^(hostile|checkpoint|export) ' "$work/native.txt" >"$work/native.digests"
grep -E '^(hostile|checkpoint|export) ' "$work/win32.txt" | tr -d '\r' >"$work/win32.digests"
if ! diff -u "$work/native.digests" "$work/win32.digests" >"$work/diff.txt"; then
  echo "the native build and the DLL disagree (first differences):"
  head -40 "$work/diff.txt"
  rc=1
elif [ ! -s "$work/native.digests" ]; then
  echo "no digests"
  rc=1
else
  echo "agreement: $(grep -c '^export' "$work/native.digests") exports, $(grep -c '^checkpoint' "$work/native.digests") checkpoints, $(grep -c '^hostile' "$work/native.digests") hostile-settings cases"
  grep '^export' "$work/native.digests" | awk '{printf "  %s %s calls\n", $2, $4}'
fi
if ! "$compare_samples" native.samples win32.samples; then
  rc=1
fi
exit $rc
