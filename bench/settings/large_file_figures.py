#!/usr/bin/env python3
# Figures of the zelmor command on large settings files, each beside its floor.
#   1. generate --seconds 1 with the demo settings padded to 40 MB of
#      unrelated keys (UTF-16, as regedit writes), beside the 2 KB demo file;
#   2. settings get on a 10 MB file, UTF-16 and UTF-8, beside the 2 KB file
#      and beside one scan of the file's bytes for the value (grep), with
#      the peak memory;
#   3. settings set on the 10 MB file, beside a plain atomic rewrite of it
#      (read, temporary, fsync, rename, fsync of the folder);
#   4. settings list of 10 000, 100 000 and 1 000 000 values, beside one awk pass;
#   5. play --seconds 1 on an ALSA file device: the time from start until
#      its first bytes reach the device, 40 MB beside 2 KB.
# Each figure is the best of a few runs of a fresh process, files synced
# and aged first so no write-back or settle wait is timed.
# Usage: bench/settings/large_file_figures.py [PATH/TO/zelmor]
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ZELMOR = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'build', 'cli', 'zelmor')
RUNS = 7


def run(cmd):
    """Seconds and peak resident kilobytes of one run of cmd. The peak is
    taken by /usr/bin/time: a child of this script would inherit the
    script's own peak, which the kernel keeps across exec."""
    peak_file = os.path.join(tempfile.gettempdir(), 'zelmor-large-peak-%d' % os.getpid())
    start = time.perf_counter()
    done = subprocess.run(['/usr/bin/time', '-f', '%M', '-o', peak_file] + cmd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    took = time.perf_counter() - start
    if done.returncode not in (0, 1) or (done.returncode == 1 and cmd[0] != 'grep'):
        sys.exit('failed: %s: %s' % (' '.join(cmd), done.stderr.decode()))
    with open(peak_file) as f:
        peak = int(f.read().split()[-1])
    os.unlink(peak_file)
    return took, peak


def best(cmd, before=None):
    times, peaks = [], []
    for _ in range(RUNS):
        if before:
            before()
        took, peak = run(cmd)
        times.append(took)
        peaks.append(peak)
    return min(times), max(peaks)


def aged(path):
    """Synced, and past the live runs' settle time (the change time, which
    utime cannot set back, must lie 250 ms back)."""
    os.sync()
    old = time.time() - 5
    os.utime(path, (old, old))
    time.sleep(0.3)


def padded(demo_text, size, name):
    """The demo settings and unrelated keys after them, UTF-16 with CRLF."""
    parts = [demo_text.rstrip('\r\n') + '\r\n']
    total, key = len(demo_text) * 2, 0
    while total < size:
        block = '\r\n[HKEY_CURRENT_USER\\Software\\Padding\\Key%06d]\r\n' % key + ''.join(
            '"Value%02d"="some unrelated text of a padding value %d"\r\n' % (v, v) for v in range(50))
        parts.append(block)
        total += 2 * len(block)
        key += 1
    with open(name, 'wb') as f:
        f.write(b'\xff\xfe' + ''.join(parts).encode('utf-16-le'))


def play_first_bytes(registry, work, runs=5):
    """Seconds from the start of play until the device's file holds its
    first bytes, for each run from a fresh, synced and aged copy: the file
    device (alsa-lib's file plugin over a null device) takes what it is
    given at once, so only the start is timed."""
    played = os.path.join(work, 'played.raw')
    conf = os.path.join(work, 'asound.conf')
    with open(conf, 'w') as f:
        f.write('pcm.null { type null }\n'
                'pcm.tofile { type file; slave.pcm "null"; file "%s"; format "raw" }\n' % played)
    env = dict(os.environ, ALSA_CONFIG_PATH=conf)
    target = registry + '.play'
    times = []
    for _ in range(runs):
        shutil.copyfile(registry, target)
        aged(target)
        if os.path.exists(played):
            os.unlink(played)
        start = time.perf_counter()
        child = subprocess.Popen([ZELMOR, '--registry', target, 'play', '--device', 'tofile', '--seconds', '1'],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        first = None
        while first is None and child.poll() is None:
            try:
                if os.path.getsize(played) > 0:
                    first = time.perf_counter() - start
            except OSError:
                pass
            time.sleep(0.0002)
        _, err = child.communicate()
        if child.returncode != 0 or first is None:
            sys.exit('failed: play on %s: %s' % (target, err.decode()))
        times.append(first)
    return sorted(times)


def plain_rewrite(path):
    """The floor of any write that replaces the file whole."""
    start = time.perf_counter()
    with open(path, 'rb') as f:
        data = f.read()
    temp = path + '.plain'
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, data)
    os.fsync(fd)
    os.close(fd)
    os.rename(temp, path)
    folder = os.open(os.path.dirname(path), os.O_RDONLY)
    os.fsync(folder)
    os.close(folder)
    return time.perf_counter() - start


def main():
    work = tempfile.mkdtemp(prefix='zelmor-large-')
    try:
        small = os.path.join(work, 'small.reg')
        subprocess.run([ZELMOR, '--registry', small, 'settings', 'import',
                        os.path.join(ROOT, 'cli', 'examples', 'demo.reg')], check=True, stdout=subprocess.DEVNULL)
        with open(small, 'rb') as f:
            demo_text = f.read().decode('utf-16')
        big = os.path.join(work, 'big.reg')
        padded(demo_text, 40 << 20, big)
        ten = os.path.join(work, 'ten.reg')
        padded(demo_text, 10 << 20, ten)
        wav = os.path.join(work, 'out.wav')

        print('== 1. generate --seconds 1 (each run from a fresh copy, so the snapshot is carried back)')
        figures = {}
        for label, source in (('2 KB', small), ('40 MB', big)):
            target = source + '.run'

            def fresh():
                shutil.copyfile(source, target)
                aged(target)
            figures[label] = best([ZELMOR, '--registry', target, 'generate', '--seconds', '1', '--out', wav], fresh)
            print('  %-6s %7.1f ms  peak %6.1f MB' % (label, 1e3 * figures[label][0], figures[label][1] / 1024))
        print('  ratio 40 MB / 2 KB: %.2f' % (figures['40 MB'][0] / figures['2 KB'][0]))

        print('== 2. settings get SignalF1 (first read of a process)')
        # The same kind of file in UTF-8, as an editor may save it, of the
        # same size: padded as UTF-16 to twice that, then re-encoded.
        ten8 = os.path.join(work, 'ten8.reg')
        padded(demo_text, 20 << 20, ten8)
        with open(ten8, 'rb') as f:
            text = f.read().decode('utf-16')
        with open(ten8, 'wb') as f:
            f.write(text.encode('utf-8'))
        size_mb = os.path.getsize(ten) / 2**20
        aged(ten)
        aged(ten8)
        aged(small)
        got_small = best([ZELMOR, '--registry', small, 'settings', 'get', 'SignalF1'])
        print('  2 KB   %7.1f ms (the process floor)' % (1e3 * got_small[0]))
        # The value's name as the file's bytes, each byte an escape.
        for label, path, encoding in (('UTF-16', ten, 'utf-16-le'), ('UTF-8', ten8, 'utf-8')):
            got_ten = best([ZELMOR, '--registry', path, 'settings', 'get', 'SignalF1'])
            needle = ''.join('\\x%02x' % b for b in '"SignalF1"='.encode(encoding))
            grep = best(['grep', '-c', '-a', '-P', needle, path])
            mb = os.path.getsize(path) / 2**20
            print('  %.0f MB %-6s %7.1f ms  peak %.1f MB (%.2f x the file)' % (
                mb, label, 1e3 * got_ten[0], got_ten[1] / 1024, got_ten[1] / 1024 / mb))
            print('    grep, one scan: %.1f ms; ratio %.2f; above the process floor %.1f ms (ratio to it %.2f)' % (
                1e3 * grep[0], got_ten[0] / grep[0], 1e3 * (got_ten[0] - got_small[0]), got_ten[0] / got_small[0]))

        print('== 3. settings set on the %.0f MB file' % size_mb)
        sets = []
        for i in range(RUNS):
            aged(ten)
            sets.append(run([ZELMOR, '--registry', ten, 'settings', 'set', 'SignalF1=%d' % (50 + i % 2)])[0])
        plains = []
        for _ in range(RUNS):
            aged(ten)
            plains.append(plain_rewrite(ten))
        print('  settings set %.1f ms, plain atomic rewrite %.1f ms: ratio %.2f' % (
            1e3 * min(sets), 1e3 * min(plains), min(sets) / min(plains)))

        print('== 4. settings list, one key of N values')
        lists = {}
        for n in (10000, 100000, 1000000):
            path = os.path.join(work, 'list%d.reg' % n)
            with open(path, 'w') as f:
                f.write('Windows Registry Editor Version 5.00\n\n'
                        '[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\Zelmor\\Set\\Big]\n')
                f.writelines('"V%d"="value %d"\n' % (v, v) for v in range(n))
            aged(path)
            lists[n] = best([ZELMOR, '--registry', path, 'settings', 'list'])[0]
            awk = best(['awk', '-F=', '{print $1 " = " $2}', path])[0]
            print('  %6d values %7.1f ms, awk %6.1f ms: ratio %.2f' % (n, 1e3 * lists[n], 1e3 * awk, lists[n] / awk))
        floor = got_small[0]
        for n in (10000, 100000):
            print('  %d -> %d values: %.1f x the time (%.1f x without the 2 KB process floor)' % (
                n, 10 * n, lists[10 * n] / lists[n], (lists[10 * n] - floor) / max(lists[n] - floor, 1e-6)))

        print('== 5. play --seconds 1 to a file device: first bytes after the start (%d runs)' % 5)
        firsts = {}
        for label, source in (('2 KB', small), ('40 MB', big)):
            firsts[label] = play_first_bytes(source, work)
            print('  %-6s best %6.1f ms  median %6.1f ms' % (label, 1e3 * firsts[label][0],
                                                          1e3 * firsts[label][len(firsts[label]) // 2]))
        print('  ratio 40 MB / 2 KB (medians): %.2f' % (firsts['40 MB'][2] / firsts['2 KB'][2]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
