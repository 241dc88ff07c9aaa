#!/usr/bin/env python3
"""Runs spectrum_fft_bench several times and prints the ratios of the medians.

Each process runs every benchmark with interleaved repetitions; a time is the
median over all repetitions of all processes.

Layout "block": ImagPart exactly PointCount doubles after RealPart, the arrays
aliasing in every cache set; "+576 B": ImagPart 576 bytes further on. FFTW is
planned with FFTW_MEASURE ("FFTW") and FFTW_PATIENT ("patient"). The last two
columns hold FFT/FFTW against the target (at most 1.0 up to 2^14, 0.6 from
2^16) and the goal (0.95 up to 2^12, 1.0 at 2^14, 0.6 from 2^16).

usage: fft_ratios.py BENCH_BINARY [processes] [repetitions]
"""
import json
import statistics
import subprocess
import sys
from collections import defaultdict


LAYOUTS = {0: "block", 1: "+576 B"}


def target(log2n):
    return 1.0 if log2n <= 14 else 0.6


def goal(log2n):
    return 0.95 if log2n <= 12 else 1.0 if log2n == 14 else 0.6


def verdict(ratio, limit):
    return f"{'ok' if ratio <= limit else 'MISS'} {limit:.2f}"


def main():
    binary = sys.argv[1]
    processes = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    repetitions = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    times = defaultdict(list)
    for _ in range(processes):
        out = subprocess.run(
            [binary, "--benchmark_format=json", "--benchmark_enable_random_interleaving=true",
             f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=false"],
            check=True, capture_output=True, text=True).stdout
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            name, log2n, layout = b["run_name"].split("/")[:3]
            times[(name, int(log2n.split(":")[1]), int(layout.split(":")[1]))].append(b["real_time"])
    median = {k: statistics.median(v) for k, v in times.items()}
    print(f"{'points':>8} {'layout':>7} {'FFT us':>10} {'FFTW us':>10} {'plain us':>10} "
          f"{'FFT/FFTW':>9} {'FFT/pat.':>9} {'SSE2/FFTW':>9} {'plain/FFTW':>10} {'plain/FFT':>9} "
          f"{'target':>8} {'goal':>8}")
    for log2n in sorted({k[1] for k in median}):
        for layout in (0, 1):
            f = median.get(("BM_Fft", log2n, layout))
            w = median.get(("BM_Fftw", log2n, layout))
            s = median.get(("BM_FftSse2", log2n, layout))
            q = median.get(("BM_FftwPatient", log2n, layout))
            p = median.get(("BM_Plain", log2n, layout))
            if None in (f, w, s, p, q):
                continue
            print(f"{1 << log2n:>8} {LAYOUTS[layout]:>7} {f:>10.1f} {w:>10.1f} {p:>10.1f} "
                  f"{f / w:>9.2f} {f / q:>9.2f} {s / w:>9.2f} {p / w:>10.2f} {p / f:>9.2f} "
                  f"{verdict(f / w, target(log2n)):>8} {verdict(f / w, goal(log2n)):>8}")


if __name__ == "__main__":
    main()
