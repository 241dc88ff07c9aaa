#!/usr/bin/python3
"""The Python package's FFT against the export called from C: the binding's
overhead per call at 2^10 and 2^16 points.

Both sides time one call at a time, with the input restored outside the timed
region, and report the mean time of a call over each of many repetitions: the
C side as Google Benchmark repetitions, the Python side as batches of calls.
Both place the two arrays alike (one 4 KiB-aligned block, im right after re or
576 bytes further on): their distance alone moves a 2^16 transform by a quarter.
The machine is shared: the two sides take turns for several rounds, and the
ratios are of the medians and of the minima over all repetitions.

usage: fft_overhead.py [BUILD_DIR]   (default: build beside this source tree)
"""
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
os.environ.setdefault("ZELMOR_LIBRARY", os.path.join(BUILD, "library", "libZelmor_Dll.so"))
sys.path.insert(0, os.path.join(ROOT, "python"))

import numpy as np  # noqa: E402

import zelmor  # noqa: E402

BATCH = {10: 5000, 16: 200}  # calls per repetition, about what Google Benchmark runs
ROUNDS, REPETITIONS = 12, 3


GAPS = (0, 72)  # doubles between the end of re and im, as in fft_export_bench.cpp


def python_times(log2n, layout):
    n = 1 << log2n
    rng = np.random.default_rng(n)
    input_re, input_im = rng.uniform(0, 1, n), np.zeros(n)
    gap = GAPS[layout]
    block = np.empty(2 * n + gap + 512)
    first = (-block.ctypes.data % 4096) // 8
    re, im = block[first:first + n], block[first + n + gap:first + 2 * n + gap]
    fft, clock = zelmor.fft, time.perf_counter_ns
    # The clock's own cost, measured the same way, comes off every sample.
    empty = min(-clock() + clock() for _ in range(10000))
    means = []
    for _ in range(REPETITIONS):
        total = 0
        for _ in range(BATCH[log2n]):
            np.copyto(re, input_re)
            np.copyto(im, input_im)
            start = clock()
            fft(re, im)
            total += clock() - start - empty
        means.append(total / BATCH[log2n] / 1000.0)  # microseconds
    return means


def c_times(log2n, layout):
    binary = os.path.join(BUILD, "bench", "python", "python_fft_export_bench")
    out = subprocess.run(
        [binary, f"--benchmark_filter=BM_FftExport/{log2n}/{layout}/", "--benchmark_format=json",
         f"--benchmark_repetitions={REPETITIONS}", "--benchmark_report_aggregates_only=false",
         f"--benchmark_min_time={0.02 if log2n == 10 else 0.1}"],
        check=True, capture_output=True, text=True).stdout
    return [b["real_time"] for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]


def main():
    print(f"{'points':>8} {'layout':>6} {'C median':>9} {'Py median':>9} {'ratio':>6} {'C min':>8} {'Py min':>8} "
          f"{'ratio':>6}  (us)")
    for log2n, goal in ((10, 2.0), (16, 1.05)):
        for layout in (0, 1):
            c, py = [], []
            for _ in range(ROUNDS):
                c += c_times(log2n, layout)
                py += python_times(log2n, layout)
            cm, pm = statistics.median(c), statistics.median(py)
            print(f"{1 << log2n:>8} {layout:>6} {cm:>9.2f} {pm:>9.2f} {pm / cm:>6.3f} {min(c):>8.2f} {min(py):>8.2f} "
                  f"{min(py) / min(c):>6.3f}  goal <= {goal}")


if __name__ == "__main__":
    main()
