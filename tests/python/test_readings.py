"""The readings from Python: the same file through the command and through zelmor.readings gives the same JSON, and blocks read to their goals with their flags."""
import json
import math
import struct
import subprocess

import numpy as np
import pytest

import zelmor
from zelmor import readings


def write_wav(path, samples, rate, kind):
    """samples: frames x channels in file units; kind 'float32', 'pcm8', 'pcm16' or 'pcm24'."""
    frames, channels = samples.shape
    if kind == "float32":
        code, bits, body = 3, 32, samples.astype("<f4").tobytes()
    else:
        code, bits = 1, int(kind[3:])
        top = 2 ** (bits - 1)
        codes = np.clip(np.round(samples * top), -top, top - 1).astype(np.int64).ravel()
        if bits == 8:
            body = (codes + 128).astype(np.uint8).tobytes()
        elif bits == 16:
            body = codes.astype("<i2").tobytes()
        else:
            body = (codes.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3]).tobytes()
    fmt = struct.pack("<HHIIHH", code, channels, rate, rate * channels * bits // 8, channels * bits // 8, bits)
    data = b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(body)) + body
    path.write_bytes(b"RIFF" + struct.pack("<I", 4 + len(data)) + b"WAVE" + data)


def tone(rate, seconds, parts, noise=0.0, seed=1):
    n = np.arange(int(rate * seconds))
    x = sum(a * np.sin(2 * np.pi * f * n / rate + math.radians(p)) for f, a, p in parts)
    return x + np.random.default_rng(seed).normal(0.0, noise, n.size) if noise else x


def analyze_json(path, *args):
    out = subprocess.run([zelmor.settings.command(), "analyze", str(path), "--json", *args], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


@pytest.mark.parametrize("kind", ["float32", "pcm8", "pcm16", "pcm24"])
def test_file_through_the_command_and_through_python_agree_number_for_number(tmp_path, kind):
    rate = 8000
    a = tone(rate, 1.0, [(50.0, 0.5, 10), (150.0, 0.05, 40)], noise=1e-3)
    b = tone(rate, 1.0, [(437.1, 0.2, 0)], noise=1e-3, seed=2)
    marker = np.where((np.arange(rate) % 400) < 40, 0.8, -0.8)  # 20 marks a second
    path = tmp_path / "three.wav"
    write_wav(path, np.stack([a, b, marker], axis=1), rate, kind)
    command = analyze_json(path, "--types", "5,5,3", "--orders", "5")
    python = readings.read_file(path, type=[5, 5, 3], highest_order=5)
    assert [c["readings"] for c in command["channels"]] == python["channels"]
    first = python["channels"][0]
    assert first["frequency"] == pytest.approx(50.0, rel=1e-5)
    assert first["amplitude"] == pytest.approx(500.0, rel=1e-3)
    assert first["thd_percent"] == pytest.approx(10.0, abs=0.05)
    assert python["channels"][2]["count"]["rpm"]["mean"] == pytest.approx(1200.0, rel=1e-6)


def test_block_reads_in_double_precision_and_calibrated():
    rate = 48000
    x = tone(rate, 0.5, [(1234.5, 3.0, 30)]) * 200.0 + 50.0  # 200 su per volt, 50 su offset
    got = readings.read(x, rate, scale=200.0, offset=50.0, unit="V")["channels"][0]
    assert got["unit"] == "V"
    assert got["amplitude"] == pytest.approx(3.0, rel=1e-9)
    assert got["frequency"] == pytest.approx(1234.5, rel=1e-9)
    assert got["offset"] == pytest.approx(0.0, abs=1e-9)  # the fit's DC; "dc" is the plain mean
    assert got["flags"] == []


@pytest.mark.parametrize("case, block, flag, invalid", [
    ("noise", np.random.default_rng(5).normal(0.0, 1.0, 8000), "no tone", "frequency"),
    ("short", tone(8000, 0.05, [(50.0, 1.0, 0)]), "too few cycles", "amplitude"),
    ("NaN", np.where(np.arange(8000) == 100, np.nan, tone(8000, 1.0, [(50.0, 1.0, 0)])), "non-finite samples", None),
])
def test_flags_and_numbers_left_out(case, block, flag, invalid):
    got = readings.read(block, 8000)["channels"][0]
    assert flag in got["flags"], case
    if invalid:
        assert got[invalid] is None, case
    else:
        assert got["non_finite_count"] == 1
        assert got["frequency"] == pytest.approx(50.0, rel=1e-6)


@pytest.mark.parametrize("options, why", [
    ({"channels": [{}, {}]}, "one entry per channel"),
    ({"edge": "sideways"}, "edge"),
    ({"scale": 0.0}, "scale"),
])
def test_refused_options_name_their_fault(options, why):
    with pytest.raises(readings.ReadingsError, match=why):
        readings.read(np.zeros(100), 1000.0, **options)
