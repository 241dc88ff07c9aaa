"""The Generator class against `zelmor generate` on the same settings: the same
samples, bit for bit, with a change of channel 1 during the run; and a Generator
against another writer replacing the settings while it runs."""
import ctypes
import os
import shutil
import subprocess
import threading
import time
import warnings

import numpy as np
import pytest

import zelmor
from conftest import DEMO_SETTINGS, wav_samples

SECONDS = 4
AUX_TABLE = (1.9, -1.9, 2.5, 7.0)
CHANGE_AT, CHANGE = 1, {"SignalF1": "100", "SignalA1": "600"}


def command_run(tmp_path, ramp):
    """The command's WAV samples (frames x 2 float32) and auxiliary stream (int32)."""
    settings = tmp_path / "command.reg"
    shutil.copyfile(DEMO_SETTINGS, settings)
    out, aux = tmp_path / "out.wav", tmp_path / "aux.wav"
    subprocess.run([zelmor.settings.command(), "--registry", str(settings), "generate", "--seconds", str(SECONDS),
                    "--out", str(out), "--aux-out", str(aux), "--aux-table", ",".join(map(str, AUX_TABLE)),
                    *(["--ramp"] if ramp else []), "--change-at", str(CHANGE_AT),
                    *(f"{k}={v}" for k, v in CHANGE.items())], check=True, capture_output=True)
    return wav_samples(out, np.float32), wav_samples(aux, np.int32)[:, 0]


@pytest.mark.parametrize("ramp", [False, True], ids=["immediate", "ramp"])
def test_generator_plays_what_the_command_writes(tmp_path, settings_file, ramp):
    want, want_aux = command_run(tmp_path, ramp)
    gen = zelmor.Generator(ramp=ramp, aux_table=AUX_TABLE)
    seconds = []
    for s in range(SECONDS):
        if s == CHANGE_AT:
            assert gen.change(**CHANGE) == (True, False)
        seconds.append(gen.next_second())
    assert all(s.fundamental == 50.0 and s.ch1.size == gen.output_rate == 51200 for s in seconds)
    got = np.column_stack([np.concatenate([s.ch1 for s in seconds]),
                           np.concatenate([s.ch2 for s in seconds])]).astype(np.float32)
    assert got.view(np.uint32).tolist() == want.view(np.uint32).tolist()
    assert np.array_equal(np.concatenate([s.aux for s in seconds]), want_aux)
    # The change reached the stream: 100 Hz at a peak of 0.6 in the last second.
    assert np.max(seconds[-1].ch1) == pytest.approx(0.6, abs=1e-3)


def test_rates_follow_the_settings_and_unusable_ones_are_refused(settings_file):
    rates = zelmor.stream_rates(ramp=True)
    # 102400 / 2 samples per second, 1024 per 50 Hz period, 200 ms of fade doubled up to.
    assert rates == zelmor.Rates(51200, 10240, 50.0, 1024, 16384)
    zelmor.settings.set(out_freq_div="0")
    with pytest.raises(zelmor.GeneratorError, match="out_freq_div is 0"):
        zelmor.Generator()
    zelmor.settings.set(out_freq_div="2", SignalF1="0,001", SignalType2="0", SignalF2="50")
    with pytest.raises(zelmor.GeneratorError, match="needs period buffers of 51200000 samples"):
        zelmor.stream_rates(ramp=False)
    zelmor.settings.set(SignalF1="0", Synhro="1")  # a fundamental of 0
    with pytest.raises(zelmor.GeneratorError, match="gives no period"):
        zelmor.stream_rates(ramp=False)


@pytest.mark.parametrize("text", ["1024", " 1024abc", "+1024", "1024,9", "\t0001024", "1024.5e3"])
def test_the_rate_read_here_is_the_rate_the_library_produces(settings_file, text):
    # Sizes come from this package's reading of the texts; ProducedCount is the library's.
    zelmor.settings.set(FreqRef=text, SignalF1="4", SignalType2="0", SignalF2="8")
    rates = zelmor.stream_rates(ramp=False)
    assert rates.output_rate == 512
    cells, r = zelmor.StreamCells(), rates.output_rate
    cells.request[:] = 1
    zelmor.prepare_buffers(cells, np.zeros(r), np.zeros(r), np.zeros(r, np.int32), np.zeros(rates.period),
                           np.zeros(rates.period), np.zeros(1), np.zeros(0), np.zeros(0))
    assert cells.produced == r and cells.length.tolist() == [128, 128]


def test_generator_survives_a_writer_changing_the_settings(settings_file):
    # Another writer keeps replacing the file with versions of another period, fade
    # and output rate while a Generator runs: every second keeps the run's rate, the
    # period versions are taken between calls, the other rate is warned about.
    demo = settings_file.read_bytes()
    versions = [demo, demo.replace(b'"SignalF1"="50"', b'"SignalF1"="1"'),
                demo.replace(b'"SignalF1"="50"', b'"SignalF1"="1"').replace(b'"TimeUpDown"="200"',
                                                                            b'"TimeUpDown"="3000"'),
                demo.replace(b'"out_freq_div"="2"', b'"out_freq_div"="4"')]
    assert len(set(versions)) == len(versions)
    stop = threading.Event()

    def flip():
        for i in range(3000):  # bounded whatever the generator does
            if stop.is_set():
                return
            temp = f"{settings_file}.flip"
            with open(temp, "wb") as f:
                f.write(versions[i % len(versions)])
            os.replace(temp, settings_file)
            time.sleep(0.002)

    flipper = threading.Thread(target=flip)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gen = zelmor.Generator(ramp=True)
        rate = gen.output_rate
        flipper.start()
        try:
            fundamentals = set()
            # Bounded by the writer's flips, not by a count of seconds, which a
            # writer starved on a loaded machine could let pass unchanged; ends
            # early once both periods have played.
            n = 0
            while True:
                writer_done = not flipper.is_alive()
                s = gen.next_second()
                assert s.ch1.size == s.ch2.size == s.aux.size == rate
                fundamentals.add(s.fundamental)
                n += 1
                if writer_done or (n > 30 and len(fundamentals) == 2):
                    break
        finally:
            stop.set()
            flipper.join()
        folder = gen._copy.dir
        gen.close()
    assert fundamentals <= {50.0, 1.0} and len(fundamentals) == 2
    assert not os.path.exists(folder)
    for w in caught:
        assert issubclass(w.category, zelmor.GeneratorWarning), w.message
        assert "the output rate would change" in str(w.message), w.message


def test_generator_reads_its_copy_only_during_its_calls(settings_file):
    # Between calls the process reads the user's file as before: a change stored
    # there by the command is the one the next second takes, and the copy goes
    # with close().
    libc = ctypes.CDLL(None)
    libc.getenv.restype, libc.getenv.argtypes = ctypes.c_char_p, [ctypes.c_char_p]
    gen = zelmor.Generator()
    folder = gen._copy.dir
    assert os.path.isdir(folder) and not folder.startswith(str(settings_file.parent))
    peaks = [np.max(gen.next_second().ch1)]
    for where in (os.environ["ZELMOR_REGISTRY_FILE"], libc.getenv(b"ZELMOR_REGISTRY_FILE").decode()):
        assert where == str(settings_file)
    zelmor.settings.set(SignalA1="600")
    assert b'"SignalA1"="600"' in settings_file.read_bytes()
    peaks += [np.max(gen.next_second().ch1) for _ in range(2)]
    assert peaks[0] == pytest.approx(1.0, abs=1e-3) and peaks[-1] == pytest.approx(0.6, abs=1e-3)
    assert gen.detect() == (False, False)
    gen.close()
    assert not os.path.exists(folder)
    with pytest.raises(zelmor.GeneratorError, match="closed"):
        gen.next_second()
    gen.close()  # a second close is nothing
