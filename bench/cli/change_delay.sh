#!/usr/bin/env bash
# How long after `zelmor settings set` a change is heard: play on JACK's
# dummy backend (paced like a sound card) through alsa-lib's jack plugin,
# jack_rec records play's own ports, channel 1 is silenced at several points
# within a second, and the delay is the first silent frame's time less the
# time of the store. Needs jackd2 and libasound2-plugins.
# Usage: bench/cli/change_delay.sh [PATH/TO/zelmor] [BUFFER_SECONDS...]
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
zelmor=${1:-$here/build/cli/zelmor}
shift || true
buffers=("${@:-2 0.5}")
work=$(mktemp -d)
export HOME=$work ZELMOR_REGISTRY_FILE=$work/registry.reg JACK_DEFAULT_SERVER=zelmor-delay-$$
jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 51200 -p 1024 -C 2 -P 2 >"$work/jackd.log" 2>&1 &
jackd=$!
trap 'kill $jackd 2>/dev/null; wait $jackd 2>/dev/null; rm -rf "$work"' EXIT
jack_wait -w -t 10 >/dev/null 2>&1
cat >"$work/.asoundrc" <<EOR
pcm.jout { type jack; playback_ports { 0 system:playback_1 1 system:playback_2 } }
EOR

one() {  # buffer, seconds into the recording at which the change is stored
  cp "$here/cli/examples/demo.reg" "$ZELMOR_REGISTRY_FILE"
  "$zelmor" play --device jout --buffer "$1" --seconds 9 >"$work/play.txt" 2>&1 &
  local player=$! ports="" t_rec t_set
  for _ in $(seq 200); do
    ports=$(jack_lsp 2>/dev/null | grep -E 'out_00[01]$' | head -2 | tr '\n' ' ')
    [ -n "$ports" ] && break
    sleep 0.05
  done
  t_rec=$(date +%s.%N)
  # shellcheck disable=SC2086  # two port names
  jack_rec -f "$work/rec.wav" -d 8 -b 16 $ports >/dev/null 2>&1 &
  local rec=$!
  sleep "$2"
  t_set=$(date +%s.%N)
  "$zelmor" settings set SignalA1=0 >/dev/null
  wait $rec
  wait $player
  python3 - "$work/rec.wav" "$t_rec" "$t_set" <<'EOP'
import struct, sys, wave
f = wave.open(sys.argv[1])
n, rate, ch = f.getnframes(), f.getframerate(), f.getnchannels()
d = struct.unpack("<%dh" % (n * ch), f.readframes(n))
last_loud = max(i for i in range(n - rate) if abs(d[ch * i]) > 300)  # channel 1, before the end fade
print("%.3f" % (float(sys.argv[2]) + (last_loud + 1) / rate - float(sys.argv[3])))
EOP
}

for b in ${buffers[@]}; do
  delays=()
  for at in 2.1 2.35 2.6 2.85 3.1; do delays+=("$(one "$b" "$at")"); done
  echo "--buffer $b: heard ${delays[*]} s after the store"
done
