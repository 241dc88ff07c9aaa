#!/usr/bin/env bash
# A short fuzzing run of one target for the test command: fuzzes for the given
# seconds from the repository's seeds (new inputs go to a scratch corpus in the
# build tree, never into the repository) and prints one line of figures.
# usage: run_fuzz.sh FUZZER SEEDS WORKDIR SECONDS TIMEOUT
set -u
fuzzer=$1 seeds=$2 work=$3 seconds=$4 timeout=$5
name=$(basename "$fuzzer")
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
"$fuzzer" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" \
  >"$work/log" 2>&1
rc=$?
execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' | tail -1)
cov=$(grep -o 'cov: *[0-9]*' "$work/log" | grep -o '[0-9]*$' | tail -1)
ft=$(grep -o 'ft: *[0-9]*' "$work/log" | grep -o '[0-9]*$' | tail -1)
corp=$(grep -o 'corp: *[0-9]*' "$work/log" | grep -o '[0-9]*$' | tail -1)
printf '%s: %s executions in %ss, coverage %s edges, %s features, corpus %s\n' \
  "$name" "${execs:-?}" "$seconds" "${cov:-?}" "${ft:-?}" "${corp:-?}" | tee "$work/figures"
if [ "$rc" -ne 0 ]; then
  echo "$name failed (exit $rc); the input is in $work/artifacts:"
  ls -l "$work/artifacts"
  grep -v '^#' "$work/log" | tail -60
fi
exit "$rc"
