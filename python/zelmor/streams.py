"""The generator's output streams: ``PrepareBuffers`` and the host's loop around it.

All playback state lives in the host's cells and buffers (StreamCells and the
arrays a Generator keeps); the library keeps nothing between calls.
"""
import ctypes
import os
import warnings
import weakref
from collections import namedtuple

import numpy as np

from . import settings
from ._checks import FLOAT64, INT32, address, int32
from . import _library
from ._library import LIB


class GeneratorError(RuntimeError):
    """The stored settings give no stream this package can size (the command's own refusals)."""


class GeneratorWarning(UserWarning):
    """A change of the settings a running Generator did not take, or a snapshot it could not store."""


Rates = namedtuple("Rates", "output_rate fade_span fundamental period longest")
Rates.__doc__ = """output_rate: samples per second (FreqRef / out_freq_div); fade_span: samples
of "TimeUpDown" milliseconds; fundamental: Hz; period: samples per period of the
fundamental; longest: the longest period buffer a rebuild can leave (in ramp mode the
period doubled until it reaches fade_span)."""


def stream_rates(ramp):
    """The sample counts the library derives from the stored settings, so that every
    host array is as long as the library will use. The command reads and derives them
    (``zelmor settings rates``) with the library's own conversions and rules; refusals
    (no output rate, no period, buffers past the command's limits) raise GeneratorError."""
    try:
        r = settings.rates(ramp)
    except settings.SettingsError as e:
        raise GeneratorError(str(e)) from None
    return Rates(r["output_rate"], r["fade_span"], r["fundamental"], r["period"], r["longest"])


class StreamCells:
    """The host's int32 playback cells, one array: per channel (index 0 and 1) the
    rebuild request, the three transition flags, the buffer length and the read
    position; the auxiliary position; the produced count."""

    _ORDER = ("request", "faded_out", "faded_in", "restored", "length", "position")

    def __init__(self):
        self.array = np.zeros(2 * len(self._ORDER) + 2, dtype=np.int32)

    def __getattr__(self, name):
        if name in StreamCells._ORDER:
            k = 2 * StreamCells._ORDER.index(name)
            return self.array[k:k + 2]
        raise AttributeError(name)

    @property
    def aux_position(self):
        return int(self.array[-2])

    @property
    def produced(self):
        return int(self.array[-1])

    def addresses(self):
        base = self.array.ctypes.data
        return {name: (base + 8 * i, base + 8 * i + 4) for i, name in enumerate(self._ORDER)}, base + 48, base + 52


def buffer_needs(cells, rates, ramp):
    """Entries each channel's (period, saved) buffers need for the next call: what
    the current length plays, and when a rebuild is requested, what it can leave
    (in ramp mode the period doubled until it reaches the fade span)."""
    longest = rates.longest  # stream_rates(ramp) sized it for this ramp mode
    needs = []
    for c in range(2):
        period = max(int(cells.length[c]), 1)
        saved = 0
        if cells.request[c] == 1:
            period = max(period, longest)
            saved = period if ramp else 0
        needs.append((period, saved))
    return needs


def prepare_buffers(cells, ch1_out, ch2_out, aux_out, ch1_period, ch2_period, aux_table, ch1_saved, ch2_saved,
                    *, ramp=False):
    """``PrepareBuffers``: the next second (output_rate samples) of channel 1, channel 2
    (float64, output unit) and the auxiliary stream (int32, aux_table's entries
    truncated, played cyclically), from the period buffers, rebuilding requested channels.

    cells: StreamCells, read and written. ch1_out, ch2_out (float64), aux_out (int32):
    output_rate entries. ch1_period, ch2_period, ch1_saved, ch2_saved: float64, as long
    as buffer_needs() says. aux_table: float64, at least one entry, all played.
    The rates are read from the settings first (stream_rates). Returns the fundamental (Hz).
    """
    return _prepare(cells, (ch1_out, ch2_out, aux_out), (ch1_period, ch2_period), aux_table, (ch1_saved, ch2_saved),
                    ramp, stream_rates(ramp))


def _prepare(cells, outs, periods, aux_table, saved, ramp, rates):
    r = rates.output_rate
    (p1, s1), (p2, s2) = buffer_needs(cells, rates, ramp)
    aux_length = int32(aux_table.size if isinstance(aux_table, np.ndarray) else 0, "aux_table")
    at, aux_position, produced = cells.addresses()
    return LIB.PrepareBuffers(
        at["request"][0], at["request"][1], produced, 1 if ramp else 0, at["faded_out"][0], at["faded_out"][1],
        at["faded_in"][0], at["faded_in"][1], at["restored"][0], at["restored"][1], at["length"][0],
        at["length"][1], aux_length, at["position"][0], at["position"][1], aux_position,
        address(outs[0], "ch1_out", FLOAT64, r, True), address(outs[1], "ch2_out", FLOAT64, r, True),
        address(outs[2], "aux_out", INT32, r, True), address(periods[0], "ch1_period", FLOAT64, p1, True),
        address(periods[1], "ch2_period", FLOAT64, p2, True),
        address(aux_table, "aux_table", FLOAT64, max(aux_length, 1)),
        address(saved[0], "ch1_saved", FLOAT64, s1, True), address(saved[1], "ch2_saved", FLOAT64, s2, True), 0)


Second = namedtuple("Second", "ch1 ch2 aux fundamental")
Second.__doc__ = """One second of output: ch1, ch2 (float64, output unit: 1000 thousandths),
aux (int32), output_rate samples each; fundamental in Hz."""


HOSTLOOP_FILE = "libzelmor_hostloop.so"
_NOTE_SIZE = 4096


def hostloop_candidates():
    """Where the host loop library is looked for, in order: $ZELMOR_HOSTLOOP_LIBRARY,
    beside the main library that was loaded, the system loader's search, the build tree."""
    return _library.companion_candidates(HOSTLOOP_FILE, "ZELMOR_HOSTLOOP_LIBRARY", "hostloop")


def _load_hostloop():
    p, i32, text, size = ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_size_t
    texts = ctypes.POINTER(ctypes.c_char_p)
    return _library.load_companion(HOSTLOOP_FILE, "ZELMOR_HOSTLOOP_LIBRARY", "hostloop", {
        "zelmor_generator_open": (p, [text, ctypes.c_int, p, i32, p, size]),
        "zelmor_generator_rate": (i32, [p]),
        "zelmor_generator_detect": (i32, [p, p, p, size]),
        "zelmor_generator_change": (i32, [p, texts, texts, i32, p, p, size]),
        "zelmor_generator_next_second": (i32, [p, p, p, p, i32, p, p, size]),
        "zelmor_generator_folder": (text, [p]),
        "zelmor_generator_close": (None, [p]),
        "zelmor_hostloop_status_text": (text, [i32]),
    })


_HOSTLOOP = None


def _hostloop():
    global _HOSTLOOP
    if _HOSTLOOP is None:
        _HOSTLOOP = _load_hostloop()
    return _HOSTLOOP


class _Note:
    """A text buffer the C entry writes its reasons into."""

    def __init__(self):
        self.buffer = ctypes.create_string_buffer(_NOTE_SIZE)

    def lines(self):
        text = self.buffer.value.decode(errors="replace")
        return [line for line in text.split("\n") if line]

    def text(self):
        return self.buffer.value.decode(errors="replace")


class _Copy:
    """Where the working copy of a Generator's settings lives."""

    def __init__(self, folder):
        self.dir = folder
        self.copy = os.path.join(folder, "registry.reg")


class Generator:
    """The host's generator loop: keeps the cells and buffers between calls and gives
    one second of both channels and the auxiliary stream per next_second().

    The first second builds both channels. change() stores settings, asks the
    library which channels now differ from their last synthesis and requests their
    rebuild, at the next period boundary: immediately, or with ramp, by fade-out,
    fade-in and restore over three passes.

    The library reads a private copy of the settings file during this generator's
    calls, refreshed between calls only: a change from elsewhere lands whole in the
    next second, or is refused with a GeneratorWarning and the settings before kept.
    close() (or the generator's end) removes the copy.

    The loop is the one ``zelmor generate`` and ``zelmor play`` run, in
    libzelmor_hostloop.so, so the same settings and changes give the same samples.
    """

    def __init__(self, ramp=False, aux_table=(0.0,)):
        self.ramp = bool(ramp)
        self.aux_table = np.array(aux_table, dtype=np.float64).reshape(-1)
        if self.aux_table.size < 1:
            raise ValueError("aux_table: needs at least one entry")
        self.seconds = 0
        lib = _hostloop()
        error = _Note()
        handle = lib.zelmor_generator_open(None, 1 if self.ramp else 0, self.aux_table.ctypes.data,
                                           int32(self.aux_table.size, "aux_table"), error.buffer, _NOTE_SIZE)
        if not handle:
            raise GeneratorError(error.text())
        self._handle = handle
        self._finalizer = weakref.finalize(self, lib.zelmor_generator_close, handle)
        self._copy = _Copy(lib.zelmor_generator_folder(handle).decode())
        self._rate = lib.zelmor_generator_rate(handle)

    def close(self):
        """Removes the private copy of the settings; the generator is done."""
        self._finalizer()

    @property
    def output_rate(self):
        return self._rate

    def _open_handle(self):
        if not self._finalizer.alive:
            raise GeneratorError("the generator is closed")
        return self._handle

    @staticmethod
    def _warn(note, stacklevel):
        # The loop says each note once per run.
        for line in note.lines():
            warnings.warn(line, GeneratorWarning, stacklevel=stacklevel + 1)

    def detect(self):
        """Detect_New_Signal and a rebuild request for every changed channel (both before
        the first second, which has no buffers yet). Returns (ch1 changed, ch2 changed)."""
        changed, note = np.zeros(2, dtype=np.int32), _Note()
        status = _hostloop().zelmor_generator_detect(self._open_handle(), changed.ctypes.data, note.buffer,
                                                     _NOTE_SIZE)
        if status < 0:
            raise GeneratorError(note.text())
        self._warn(note, 2)
        return bool(changed[0] == 1), bool(changed[1] == 1)

    def change(self, **values):
        """Stores the settings (text values, e.g. SignalF1="100") and detects what changed."""
        if any(n.lower() in ("freqref", "out_freq_div") for n in values):
            raise GeneratorError("change: FreqRef and out_freq_div would change the output rate of the run")
        count = len(values)
        names = (ctypes.c_char_p * max(count, 1))(*(str(n).encode() for n in values))
        texts = (ctypes.c_char_p * max(count, 1))(*(str(v).encode() for v in values.values()))
        changed, note = np.zeros(2, dtype=np.int32), _Note()
        status = _hostloop().zelmor_generator_change(self._open_handle(), names, texts, count, changed.ctypes.data,
                                                     note.buffer, _NOTE_SIZE)
        if status < 0:
            raise GeneratorError(note.text())
        return bool(changed[0] == 1), bool(changed[1] == 1)

    def next_second(self):
        """Calls PrepareBuffers once; returns a Second of new arrays."""
        r = self._rate
        ch1, ch2, aux = np.zeros(r), np.zeros(r), np.zeros(r, dtype=np.int32)
        fundamental, note = ctypes.c_double(0.0), _Note()
        produced = _hostloop().zelmor_generator_next_second(
            self._open_handle(), ch1.ctypes.data, ch2.ctypes.data, aux.ctypes.data, r,
            ctypes.addressof(fundamental), note.buffer, _NOTE_SIZE)
        if produced < 0:
            raise GeneratorError(note.text())
        self._warn(note, 2)
        self.seconds += 1
        return Second(ch1, ch2, aux, fundamental.value)
