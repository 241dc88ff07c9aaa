"""Shared fixtures of the Python package's tests: a private settings file, the
paths of the source tree and the built command, and the FFT's bound against numpy."""
import os
import shutil
import struct
import sys

import numpy as np
import pytest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))

import zelmor  # noqa: E402,F401  (the package of this source tree, not an installed one)

DEMO_SETTINGS = os.path.join(SOURCE_DIR, "cli", "examples", "demo.reg")

# The library's pi is the literal 3.14159265358, 3e-12 below pi relative: the
# twiddles' angles are off by at most 2 pi that much, which with the rounding
# of log2 N stages stays below this bound.
PI_BOUND = 1e-10


@pytest.fixture
def settings_file(tmp_path, monkeypatch):
    """A copy of the demo settings (51200 samples per second, 50 Hz fundamental),
    used by the library and the zelmor command for the test."""
    path = tmp_path / "settings.reg"
    shutil.copyfile(DEMO_SETTINGS, path)
    monkeypatch.setenv("ZELMOR_REGISTRY_FILE", str(path))
    return path


def wav_samples(path, dtype):
    """The samples of a WAV file's data chunk, as `dtype`, frames x channels."""
    data = open(path, "rb").read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    at, channels, samples = 12, None, None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if tag == b"fmt ":
            channels, bits = struct.unpack("<H", body[2:4])[0], struct.unpack("<H", body[14:16])[0]
            assert bits == 8 * np.dtype(dtype).itemsize
        elif tag == b"data":
            samples = np.frombuffer(body, dtype=np.dtype(dtype).newbyteorder("<"))
        at += 8 + size + (size & 1)
    return samples.reshape(-1, channels)
