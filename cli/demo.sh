#!/usr/bin/env bash
# The zelmor demo: plays the shipped example settings (channel 1 a 50 Hz sine,
# channel 2 three harmonics of 50 Hz) for five seconds, changes channel 1 to
# 100 Hz at 600 thousandths after two seconds with a ramp (fade-out, fade-in,
# restore), analyses the recording before and after the change and draws it.
#
#   cli/demo.sh build/cli/zelmor
#
# Everything is written to a demo folder beside the command's build folder;
# the settings are a fresh copy of cli/examples/demo.reg, never your own.
set -euo pipefail

zelmor=${1:?usage: cli/demo.sh PATH/TO/zelmor}
[ -x "$zelmor" ] || { echo "demo: $zelmor is not an executable" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
zelmor=$(cd "$(dirname "$zelmor")" && pwd)/$(basename "$zelmor")
out=$(cd "$(dirname "$zelmor")/.." && pwd)/demo
mkdir -p "$out"
cp "$here/examples/demo.reg" "$out/settings.reg"
config="$here/examples/demo-analysis.json"
z() { "$zelmor" --registry "$out/settings.reg" "$@"; }

echo "== generate: 5 s, channel 1 changes at 2 s with a ramp"
z generate --seconds 5 --ramp --out "$out/demo.wav" --change-at 2 SignalF1=100 SignalA1=600
echo
echo "== analyze: before the change (1 to 2 s)"
z analyze "$out/demo.wav" --config "$config" --window 1 2
echo
echo "== analyze: after the change (4 to 5 s)"
z analyze "$out/demo.wav" --config "$config" --window 4 5
z analyze "$out/demo.wav" --config "$config" --window 4 5 --json > "$out/analysis-after.json"
echo
echo "== plot"
z plot "$out/demo.wav" --config "$config" --out "$out/demo-plot.png"
z plot "$out/demo.wav" --config "$config" --out "$out/demo-plot.svg"
echo
echo "Files in $out:"
echo "  settings.reg          the settings played (a copy of cli/examples/demo.reg, changed at 2 s)"
echo "  demo.wav              two channels, float32, 51200 samples per second"
echo "  analysis-after.json   the analysis of 4 to 5 s as JSON"
echo "  demo-plot.png/.svg    traces and decade spectra"
