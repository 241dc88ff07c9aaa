#!/usr/bin/env bash
# Runs one Windows program under Wine for CTest.
#
# A private prefix keeps the tests away from the user's Wine registry. Wine's
# background server inherits the output handles of whoever starts it, so the
# program's output goes to files (a pipe would stay open and hang CTest), and
# the script waits for the server to exit before it reports.
set -u
exe=$1
shift
exe_dir=$(cd "$(dirname "$exe")" && pwd)
export WINEPREFIX=${ZELMOR_WINEPREFIX:-$exe_dir/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
wine "$exe" "$@" </dev/null >"$out" 2>"$err"
rc=$?
wineserver -w
cat "$out"
cat "$err" >&2
exit $rc
