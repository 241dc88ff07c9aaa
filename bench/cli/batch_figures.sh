#!/usr/bin/env bash
# Files per second of a batch analysis: a folder of one-minute 48 kHz
# two-channel recordings (a tone with harmonics and noise on each channel)
# through `zelmor analyze --json` on one worker and on every core, and the
# same files through zelmor.readings.read_files sequentially and on a process
# pool of every core.
# Usage: bench/cli/batch_figures.sh [PATH/TO/build] [FILES]
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
count=${2:-16}
zelmor=$build/cli/zelmor
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work ZELMOR_REGISTRY_FILE=$work/registry.reg
cores=$(nproc)

for i in $(seq 1 "$count"); do
  # Each file its own fundamental, so that no two reports are alike.
  f=$((45 + i))
  sox -q -n -r 48000 -b 16 -c 2 "$work/r$i.wav" synth 60 sine $f sine $((f * 3)) remix 1 2 \
    gain -6 dither -s
done
files=("$work"/r*.wav)

rate() {  # seconds and files -> files per second
  awk -v s="$1" -v n="$2" 'BEGIN { printf "%.2f files/s (%.2f s for %d files)", n / s, s, n }'
}
timed() {  # command... -> wall seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}

echo "== $count one-minute recordings, 48 kHz, 2 channels, PCM 16-bit; $cores cores"
echo "analyze --jobs 1:       $(rate "$(timed "$zelmor" analyze "${files[@]}" --json --jobs 1)" "$count")"
echo "analyze --jobs $cores:      $(rate "$(timed "$zelmor" analyze "${files[@]}" --json --jobs "$cores")" "$count")"

export ZELMOR_LIBRARY=$build/library/libZelmor_Dll.so ZELMOR_READINGS_LIBRARY=$build/readings/libzelmor_readings.so
export PYTHONPATH=$here/python
py() {
  /usr/bin/python3 - "$@" <<'PY'
import concurrent.futures, sys, time
from zelmor import readings
workers, paths = int(sys.argv[1]), sys.argv[2:]
t0 = time.perf_counter()
if workers == 1:
    readings.read_files(paths)
else:
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        readings.read_files(paths, executor=pool)
print(f"{time.perf_counter() - t0}")
PY
}
echo "read_files, sequential: $(rate "$(py 1 "${files[@]}")" "$count")"
echo "read_files, $cores processes: $(rate "$(py "$cores" "${files[@]}")" "$count")"
