#!/usr/bin/env bash
# Real-time figures of `zelmor play` and `zelmor monitor` without a sound
# card: alsa-lib's file plugin over its null device stands in for one.
#   1. play at 48 kHz, steady signal: work per second against the second;
#   2. play of ten harmonics of 1 Hz (a one-second period): the rebuild's work;
#   3. a paced run: play into a FIFO that paced_reader.py drains at the
#      real-time rate, as a device with about 1.2 s of buffer would, the
#      ten harmonics changed every 7 s with --ramp; the reader counts the
#      times it ran dry (an underrun on a real device);
#   4. monitor on a capture fed from a file: work per interval.
# Usage: bench/cli/live_figures.sh [PATH/TO/zelmor] [PACED_SECONDS]
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
zelmor=${1:-$here/build/cli/zelmor}
paced=${2:-600}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work ZELMOR_REGISTRY_FILE=$work/registry.reg
cp "$here/cli/examples/demo.reg" "$ZELMOR_REGISTRY_FILE"

cat >"$work/.asoundrc" <<EOF
pcm.discard { type file; slave.pcm "null"; file "/dev/null"; format "raw" }
pcm.paced { type file; slave.pcm "null"; file "$work/paced.fifo"; format "raw" }
pcm.fed { type file; slave.pcm "null"; file "/dev/null"; infile "$work/fed.raw"; format "raw" }
EOF

"$zelmor" settings set FreqRef=96000 >/dev/null   # 48000 samples per second

echo "== 1. play, 48 kHz, channel 1 a sine, channel 2 three harmonics (60 s)"
"$zelmor" play --device discard --seconds 60 | tail -2

echo "== 2. play, ten harmonics of 1 Hz on both channels, period 48000 samples (10 s)"
ten=(SignalType1=4 SignalType2=4 Synhro=0)
for k in 01 02 03 04 05 06 07 08 09 10; do
  n=$((10#$k))
  for c in 1 2; do
    ten+=("Ch${c}On$k=1" "Ch${c}A$k=$((1000 / n))" "Ch${c}F$k=$n" "Ch${c}S$k=0" "Ch${c}P$k=$((n * 10))")
  done
done
"$zelmor" settings set "${ten[@]}" >/dev/null
"$zelmor" play --device discard --seconds 10 | tail -2
"$zelmor" play --device discard --ramp --seconds 10 | tail -2

echo "== 3. paced play with --ramp for $paced s, ten harmonics changed every 7 s"
mkfifo "$work/paced.fifo"
python3 "$here/bench/cli/paced_reader.py" "$work/paced.fifo" $((48000 * 8)) >"$work/reader.txt" &
reader=$!
"$zelmor" play --device paced --ramp --seconds "$paced" >"$work/play.txt" &
player=$!
step=0
while kill -0 "$player" 2>/dev/null; do
  sleep 7
  step=$((step + 1))
  "$zelmor" settings set "Ch1A03=$((100 + step % 5 * 50))" "Ch2F05=$((5 + step % 2))" >/dev/null 2>&1 || true
done
wait "$player"
wait "$reader"
grep -c "settings changed" "$work/play.txt" | sed 's/^/settings changes taken up: /'
tail -2 "$work/play.txt"
cat "$work/reader.txt"

echo "== 4. monitor, 48 kHz, 2 channels, 1 s intervals (60 s fed from a generated file)"
cp "$here/cli/examples/demo.reg" "$ZELMOR_REGISTRY_FILE"
"$zelmor" settings set FreqRef=96000 >/dev/null
"$zelmor" generate --seconds 60 --out "$work/g.wav" >/dev/null
python3 -c "
import sys
d = open(sys.argv[1], 'rb').read()
i = d.index(b'data')
open(sys.argv[2], 'wb').write(d[i + 8:])" "$work/g.wav" "$work/fed.raw"
"$zelmor" monitor --device fed --rate 48000 --seconds 60 --json 2>&1 >/dev/null | tail -1
