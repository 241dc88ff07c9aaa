"""The generator's output streams: ``PrepareBuffers`` and the host's loop around it.

All playback state lives in the host's cells and buffers (StreamCells and the
arrays a Generator keeps); the library keeps nothing between calls.
"""
import contextlib
import os
import shutil
import tempfile
import time
import warnings
import weakref
from collections import namedtuple

import numpy as np

from . import settings
from ._checks import FLOAT64, INT32, address, int32
from ._library import LIB
from .exports import detect_new_signal


class GeneratorError(RuntimeError):
    """The stored settings give no stream this package can size (the command's own refusals)."""


class GeneratorWarning(UserWarning):
    """A change of the settings a running Generator did not take, or a snapshot it could not store."""


# How long a file changed in place must stay as it is before it is taken: an
# editor writing in place leaves a cut file for a moment. A file replaced by
# a rename is whole, and taken at once.
SETTLE_SECONDS = 0.25
_SNAPSHOT_KEY = "DAC\\Set"


@contextlib.contextmanager
def _reading(path):
    """The library and the command read `path` as the settings file meanwhile (both
    look ZELMOR_REGISTRY_FILE up at every operation)."""
    before = os.environ.get("ZELMOR_REGISTRY_FILE")
    os.environ["ZELMOR_REGISTRY_FILE"] = path
    try:
        yield
    finally:
        if before is None:
            del os.environ["ZELMOR_REGISTRY_FILE"]
        else:
            os.environ["ZELMOR_REGISTRY_FILE"] = before


def _make_folder():
    """A fresh private folder in the first place that takes one: memory-backed first,
    since the library rewrites the copy at every rebuild."""
    reasons = []
    for place in (os.environ.get("XDG_RUNTIME_DIR"), "/dev/shm", os.environ.get("TMPDIR"), "/tmp"):
        if not place or not place.startswith("/"):
            continue
        try:
            return tempfile.mkdtemp(prefix="zelmor-live-", dir=place)
        except OSError as e:
            reasons.append(f"{place}: {e.strerror}")
    raise GeneratorError("cannot place a working copy of the settings (" + ", ".join(reasons) + ")")


class _WorkingCopy:
    """The private copy of the user's settings file that a Generator's library calls
    read, refreshed only between calls, so that the arrays of every call are sized
    from the very settings that call reads. The snapshot the library writes at a
    rebuild is carried back into the user's file."""

    def __init__(self):
        self.user = settings.path()
        self.dir = _make_folder()
        self._cleanup = weakref.finalize(self, shutil.rmtree, self.dir, True)
        self.copy = os.path.join(self.dir, "registry.reg")
        self._seen, self._stat = self._read_user()
        if self._seen is None:
            self._seen = b""
        self._write(self._seen)
        self.previous = self._seen

    def _read_user(self):
        try:
            with open(self.user, "rb") as f:
                return f.read(), os.fstat(f.fileno())
        except FileNotFoundError:
            return None, None

    def _write(self, data):
        temp = self.copy + ".new"
        with open(temp, "wb") as f:
            f.write(data)
        os.replace(temp, self.copy)

    def current(self):
        with open(self.copy, "rb") as f:
            return f.read()

    def refresh(self, settle=True):
        """True when the user's file changed and the copy now holds it, this run's own
        snapshot kept (another run's, taken over, would hide changes not built yet).
        A deleted file is reported and not taken."""
        data, st = self._read_user()
        if data is None:
            raise _NotTaken(f"{self.user}: the settings file was deleted")
        if data == self._seen:
            return False
        replaced = self._stat is None or (st.st_dev, st.st_ino) != (self._stat.st_dev, self._stat.st_ino)
        if settle and not replaced and time.time() - max(st.st_ctime, st.st_mtime) < SETTLE_SECONDS:
            return False
        own = self.snapshot()
        self._seen, self._stat = data, st
        self.previous = self.current()
        self._write(data)
        if own:
            try:
                with _reading(self.copy):
                    settings.set_many({f"{_SNAPSHOT_KEY}\\{k}": v for k, v in own.items()})
            except settings.SettingsError as e:
                self.revert()
                raise _NotTaken(str(e)) from None
        return True

    def revert(self):
        self._write(self.previous)

    def snapshot(self):
        """{name: text} of the snapshot the library keeps in the copy."""
        return _snapshot_of(self.copy)

    def carry_back(self):
        """Stores the copy's snapshot into the user's file where it differs; raises
        SettingsError when that write cannot land."""
        own = self.snapshot()
        if not own or not os.path.exists(self.user):
            return
        theirs = _snapshot_of(self.user)
        changed = {f"{_SNAPSHOT_KEY}\\{k}": v for k, v in own.items() if theirs.get(k) != v}
        if changed:
            with _reading(self.user):
                settings.set_many(changed)

    def close(self):
        self._cleanup()


class _NotTaken(Exception):
    """A change of the user's file that the copy did not take; the text says why."""


def _snapshot_of(path):
    with _reading(path):
        try:
            listed = settings.listing(_SNAPSHOT_KEY)
        except settings.SettingsError:
            return {}
    for key, values in listed.items():
        if key.lower() == _SNAPSHOT_KEY.lower():
            return values
    return {}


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
    """

    def __init__(self, ramp=False, aux_table=(0.0,)):
        self.ramp = bool(ramp)
        self.aux_table = np.array(aux_table, dtype=np.float64).reshape(-1)
        if self.aux_table.size < 1:
            raise ValueError("aux_table: needs at least one entry")
        self.cells = StreamCells()
        self.seconds = 0
        self._detected = False
        self._copy = _WorkingCopy()
        try:
            self.rates = self._copy_rates()
        except GeneratorError:
            self._copy.close()
            raise
        self._told = set()
        self._period = [np.zeros(0), np.zeros(0)]
        self._saved = [np.zeros(0), np.zeros(0)]
        rate = self.rates.output_rate
        self._out = (np.zeros(rate), np.zeros(rate), np.zeros(rate, dtype=np.int32))

    def close(self):
        """Removes the private copy of the settings; the generator is done."""
        self._copy.close()

    @property
    def output_rate(self):
        return self.rates.output_rate

    def _copy_rates(self):
        with _reading(self._copy.copy):
            return stream_rates(self.ramp)

    def detect(self):
        """Detect_New_Signal and a rebuild request for every changed channel (both before
        the first second, which has no buffers yet). Returns (ch1 changed, ch2 changed)."""
        self._take(settle=True, strict=False)
        return self._detect()

    def _detect(self):
        with _reading(self._copy.copy):
            changed = detect_new_signal()
        first = self.seconds == 0
        for c in range(2):
            if first or changed[c]:
                self.cells.request[c] = 1
        self._detected = True
        return changed

    def _take(self, settle, strict):
        """Takes a change of the user's file into the copy, when there is one. True when
        taken. Settings that give no usable stream, or another output rate, are put back:
        strict raises GeneratorError, else a GeneratorWarning says so once."""
        try:
            if not self._copy.refresh(settle):
                return False
            try:
                rates = self._copy_rates()
                if rates.output_rate != self.rates.output_rate:
                    raise GeneratorError(f"settings: the output rate would change to {rates.output_rate} "
                                         "samples per second during the run")
            except GeneratorError:
                self._copy.revert()
                raise
        except (GeneratorError, _NotTaken) as e:
            if strict:
                raise GeneratorError(str(e)) from None
            text = f"{e}; going on with the settings before"
            if text not in self._told:
                self._told.add(text)
                warnings.warn(text, GeneratorWarning, stacklevel=3)
            return False
        self.rates = rates
        return True

    def change(self, **values):
        """Stores the settings (text values, e.g. SignalF1="100") and detects what changed."""
        if any(n.lower() in ("freqref", "out_freq_div") for n in values):
            raise GeneratorError("change: FreqRef and out_freq_div would change the output rate of the run")
        settings.set_many(values)
        # Just written whole by this process: taken without the settle time.
        self._take(settle=False, strict=True)
        return self._detect()

    def next_second(self):
        """Calls PrepareBuffers once; returns a Second of new arrays."""
        if not self._detected:
            self._detect()
        elif self._take(settle=True, strict=False):
            self._detect()
        rebuilding = bool(self.cells.request[0] == 1 or self.cells.request[1] == 1)
        for c in range(2):
            # The buffers only grow, so whatever an earlier rebuild left stays valid.
            need = max(self.rates.longest, int(self.cells.length[c]))
            for buffers in (self._period, self._saved):
                if buffers[c].size < need:
                    grown = np.zeros(need)
                    grown[: buffers[c].size] = buffers[c]
                    buffers[c] = grown
        with _reading(self._copy.copy):
            fundamental = _prepare(self.cells, self._out, self._period, self.aux_table, self._saved, self.ramp,
                                   self.rates)
        if self.cells.produced != self.rates.output_rate:
            raise GeneratorError(f"the library produced {self.cells.produced} samples instead of "
                                 f"{self.rates.output_rate}")
        self.seconds += 1
        if rebuilding and not (self.cells.request[0] == 1 or self.cells.request[1] == 1):
            try:
                self._copy.carry_back()
            except settings.SettingsError as e:
                text = f"{e}; the snapshot of the settings was not stored"
                if text not in self._told:
                    self._told.add(text)
                    warnings.warn(text, GeneratorWarning, stacklevel=2)
        return Second(*(a.copy() for a in self._out), fundamental)
