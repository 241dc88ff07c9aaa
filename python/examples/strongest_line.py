#!/usr/bin/python3
"""Plays one second of the stored generator settings, transforms channel 2 and
prints its strongest line and the amplitudes and phases of that line's multiples.

Without ZELMOR_REGISTRY_FILE it uses a copy of cli/examples/demo.reg (channel 2
a sum of 50, 150 and 250 Hz), so it runs as is from the source tree:
    ZELMOR_LIBRARY=build/library/libZelmor_Dll.so python/examples/strongest_line.py
"""
import os
import shutil
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the package beside this folder, when not installed

import zelmor  # noqa: E402


def main():
    if not os.environ.get("ZELMOR_REGISTRY_FILE"):
        settings = os.path.join(tempfile.mkdtemp(), "demo.reg")
        shutil.copyfile(os.path.join(HERE, "..", "..", "cli", "examples", "demo.reg"), settings)
        os.environ["ZELMOR_REGISTRY_FILE"] = settings

    gen = zelmor.Generator()
    second = gen.next_second()
    n = 1 << (gen.output_rate.bit_length() - 1)  # the largest power of two within one second
    step = gen.output_rate / n
    re, im = second.ch2[:n].copy(), np.zeros(n)
    zelmor.fft(re, im)
    # Amplitudes in thousandths of the output unit, the unit of the settings
    # (the probe takes phases of lines above 1 only).
    s = zelmor.amplitude_spectrum(re, im, divisor=0.001, frequency_step=step)
    print(f"{gen.output_rate} samples per second, {n} points, lines {step:g} Hz apart")
    print(f"strongest line: {s.peak_frequency:g} Hz, amplitude {s.max_amplitude:.1f}, phase {s.peak_phase} degrees")

    # Its multiples 1 to 5 as the expected rows of channel 0 (32 entries per row;
    # row 0 shares its result with the fundamental).
    rows = 5
    expected = np.full((rows + 1, 32), -1.0, dtype=np.float32)
    expected[:rows, 0] = [s.peak_frequency * k for k in range(1, 1 + rows)]
    types = np.full(32, 5, dtype=np.int32)
    probe = zelmor.probe_harmonics(0, rows, s.amplitudes, re, im, expected, types, s.peak_frequency, step)
    for k in range(rows):
        print(f"  {expected[k, 0]:7g} Hz: amplitude {probe.amplitudes[k]:7.1f}, phase {probe.phases[k]} degrees")


if __name__ == "__main__":
    main()
