"""Readings of a block or a WAV file through libzelmor_readings.so: the same JSON as ``zelmor analyze --json`` gives per channel.

``read(block, rate, **options)`` takes a numpy array of frames x channels
(float32 is read as it is, any other type as float64) and returns the
readings as a dict: for each channel the fit of its tones (frequency,
amplitude, phase, harmonics, THD, noise floor, SNR, SINAD, ENOB, SFDR) or
the count of its pulses, every number that is not valid as None, and the
flags that say why.

Options (the C entry's JSON keys): ``remove_dc``, ``tolerance``,
``full_scale``, ``float_samples``, ``clip_level``, ``format`` (a sample
format such as "PCM 16-bit" or "float32": where it clips, unless the two
before are given), ``edge``, ``min_swing``, and ``channels``: one dict per channel with ``type``, ``scale``, ``offset``,
``unit``, ``fundamental``, ``harmonics``, ``orders``, ``highest_order``,
``impeller_slope``, ``impeller_intercept``. A per-channel key given on its own
applies to every channel (a list of one value per channel is split among them).

``read_file(path, input_scale=1000.0, **options)`` reads a PCM or float WAV
file into sample units as the command does (one file unit is ``input_scale``
sample units) and sets full scale from the file's sample format.

``read_files(paths, executor=None, **options)`` is ``read_file`` over many
files, in their order, through any ``concurrent.futures``-style executor (a
process pool, or a Dask client's ``get_executor()``): what is sent to the
workers is this module's function and plain arguments, never the library.
"""
import ctypes
import functools
import json
import os
import struct

import numpy as np

from . import _library

LIBRARY_FILE = "libzelmor_readings.so"
CHANNEL_KEYS = ("type", "scale", "offset", "unit", "fundamental", "harmonics", "orders", "highest_order",
                "impeller_slope", "impeller_intercept")
_LIST_KEYS = ("harmonics", "orders")


def library_candidates():
    """Where the readings library is looked for, in order: $ZELMOR_READINGS_LIBRARY,
    beside the main library that was loaded, the system loader's search, the build tree."""
    return _library.companion_candidates(LIBRARY_FILE, "ZELMOR_READINGS_LIBRARY", "readings")


def _load():
    block = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int32, ctypes.c_double, ctypes.c_char_p]
    # The readings come back released by zelmor_free_json, so not as Python strings.
    return _library.load_companion(LIBRARY_FILE, "ZELMOR_READINGS_LIBRARY", "readings", {
        "zelmor_read_block_json": (ctypes.c_void_p, block),
        "zelmor_read_planar_json": (ctypes.c_void_p, block),
        "zelmor_free_json": (None, [ctypes.c_void_p]),
    })


_LIB = None


def _lib():
    global _LIB
    if _LIB is None:
        _LIB = _load()
    return _LIB


class ReadingsError(ValueError):
    """The readings library refused the block or its options."""


def _options_text(channel_count, options):
    options = dict(options)
    shared = {k: options.pop(k) for k in CHANNEL_KEYS if k in options}
    if shared:
        channels = options.setdefault("channels", [{} for _ in range(channel_count)])
        if len(channels) != channel_count:
            raise ReadingsError("channels does not list one entry per channel")
        for key, value in shared.items():
            per_channel = isinstance(value, (list, tuple)) and (
                key not in _LIST_KEYS or (len(value) == channel_count and isinstance(value[0], (list, tuple))))
            if per_channel and len(value) != channel_count:
                raise ReadingsError(f"{key}: one value per channel, or one for all")
            for c, channel in enumerate(channels):
                channel.setdefault(key, list(value[c]) if per_channel and key in _LIST_KEYS
                                   else value[c] if per_channel else value)
    return json.dumps(options).encode()


def _call(fn, data, frames, channels, rate, options):
    lib = _lib()
    text = getattr(lib, fn)(data.ctypes.data, frames, channels, float(rate), _options_text(channels, options))
    if not text:
        raise MemoryError("the readings library ran out of memory")
    try:
        result = json.loads(ctypes.string_at(text).decode())
    finally:
        lib.zelmor_free_json(text)
    if "error" in result:
        raise ReadingsError(result["error"])
    return result


def read(block, rate, **options):
    """Readings of a block of frames x channels (a 1-D array is one channel)."""
    block = np.asarray(block)
    if block.ndim == 1:
        block = block[:, np.newaxis]
    if block.ndim != 2:
        raise ReadingsError("block must be frames x channels")
    frames, channels = block.shape
    if block.dtype == np.float32:
        data = np.ascontiguousarray(block)
        return _call("zelmor_read_block_json", data, frames, channels, rate, options)
    data = np.ascontiguousarray(block.astype(np.float64).T)
    return _call("zelmor_read_planar_json", data, frames, channels, rate, options)


def wav_file(path):
    """(samples as float32 frames x channels in file units, rate, format) of a PCM or float WAV file.

    Integer codes are divided by 2**(bits - 1) (8-bit codes less 128 first),
    exactly as the command's reader gives them."""
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ReadingsError(f"{path}: not a WAV file")
    at, fmt, body = 12, None, None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if tag == b"fmt ":
            fmt = data[at + 8:at + 8 + size]
        elif tag == b"data":
            body = data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    if fmt is None or body is None:
        raise ReadingsError(f"{path}: no fmt or data chunk")
    code, channels, rate = struct.unpack("<HHI", fmt[:8])
    bits = struct.unpack("<H", fmt[14:16])[0]
    if code == 0xFFFE and len(fmt) >= 26:
        code = struct.unpack("<H", fmt[24:26])[0]
    width = bits // 8
    usable = len(body) // (width * channels) * width * channels
    raw = body[:usable]
    if code == 3 and bits in (32, 64):
        samples = np.frombuffer(raw, "<f4" if bits == 32 else "<f8").astype(np.float32)
        kind = f"float{bits}"
    elif code == 1 and bits in (8, 16, 24, 32):
        if bits == 8:
            codes = np.frombuffer(raw, np.uint8).astype(np.int32) - 128
        elif bits == 24:
            b = np.frombuffer(raw, np.uint8).reshape(-1, 3).astype(np.int32)
            codes = (b[:, 0] << 8 | b[:, 1] << 16 | b[:, 2] << 24) >> 8
        else:
            codes = np.frombuffer(raw, "<i2" if bits == 16 else "<i4")
        samples = codes.astype(np.float32) * np.float32(2.0 ** -(bits - 1))
        kind = f"PCM {bits}-bit"
    else:
        raise ReadingsError(f"{path}: sample format {code} with {bits} bits is not PCM or float")
    return samples.reshape(-1, channels), rate, kind


def read_file(path, input_scale=1000.0, **options):
    """Readings of a whole WAV file in sample units, full scale from its format."""
    samples, rate, kind = wav_file(path)
    block = samples * np.float32(input_scale)
    options.setdefault("full_scale", float(np.float32(input_scale)))
    # Where the format clips is the readings library's to say, as for the command.
    options.setdefault("format", kind)
    return read(block, rate, **options)


def read_files(paths, executor=None, **options):
    """``read_file(path, **options)`` of each path, in the order given.

    With ``executor`` (anything with ``map``, or with ``submit`` returning
    futures), the files are read on its workers; each worker loads the library
    itself on its first file. The first file that fails raises, as ``map`` does."""
    paths = [os.fspath(p) for p in paths]
    job = functools.partial(read_file, **options)  # picklable: a module function and plain values
    if executor is None:
        return [job(p) for p in paths]
    if callable(getattr(executor, "map", None)):
        return list(executor.map(job, paths))
    futures = [executor.submit(job, p) for p in paths]
    return [f.result() for f in futures]
