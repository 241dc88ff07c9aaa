#!/usr/bin/env python3
"""A sound device's pace for live_figures.sh: drains a FIFO at the real-time
rate and counts the times it ran dry (underruns on a real device).

It starts once a second is queued, plays at the real rate and fetches more
whenever less than a second is left; with the pipe's own 64 KiB that is about
1.2 s of buffer at 48 kHz, less than the 2 s play asks a device for.
Usage: paced_reader.py FIFO BYTES_PER_SECOND
"""
import os
import sys
import time


def main():
    path, rate = sys.argv[1], int(sys.argv[2])
    fd = os.open(path, os.O_RDONLY)
    chunk = rate // 100
    avail = 0
    while avail < rate:
        b = os.read(fd, rate - avail)
        if not b:
            break
        avail += len(b)
    start, starved, worst = time.monotonic(), 0, 0.0
    while True:
        wake = start + (avail - rate) / rate
        now = time.monotonic()
        if now < wake:
            time.sleep(wake - now)
        b = os.read(fd, chunk)
        if not b:
            break
        now = time.monotonic()
        played = (now - start) * rate
        if played > avail:  # ran dry before this chunk came
            starved += 1
            worst = max(worst, (played - avail) / rate)
            start = now - avail / rate
        avail += len(b)
    print(f"paced device: {avail / rate:.1f} s played, underruns {starved}, worst gap {worst * 1000:.1f} ms")


if __name__ == "__main__":
    main()
