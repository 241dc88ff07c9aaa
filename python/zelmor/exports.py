"""One function per export of Zelmor_Dll, on numpy arrays.

Every array is checked before the call (type, contiguity, writability where the
library writes, and length against the extent the export reads or writes):
a wrong array raises ValueError naming the parameter and what it needs, and the
library is not called. So are arrays that share memory where the library writes
(an output with any other array, two arrays both transformed in place), flags
other than True, False, 1 and 0, and scalars that are not finite numbers in the
parameter's range: ValueError or TypeError, naming the parameter. Refusals of
the library come back as ZelmorError with the status and its meaning; statuses
that report what the data allowed are returned as values.

Per-channel arrays have 32 elements, indexed by channel number 0 to 31.
A sample block is float32 samples interleaved frame by frame over the acquired
channels (those whose ``channel_on`` element is 1, in increasing order).
Two-dimensional host arrays are stored with the first index varying fastest:
in numpy, C order with the row index first (``expected[k, c]``).
"""
from collections import namedtuple
from typing import Any, Optional, Sequence, Tuple, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._checks import (CHANNELS, FLOAT32, FLOAT64, INT32, INT32_MAX, UINT8, ZelmorError, _addressof, _view,
                      address, apart, c_div, cell, flag, int32, new, one_dimensional, real, refuse)
from ._library import LIB

FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]

_ndarray = np.ndarray
_FFT = LIB.FFT

MARK_CAPACITY = 10000  # the marks array's room; the 10000th mark ends the scan


def dll_check(value: int) -> int:
    """``TestDll``: ``value + 1`` with int32 wrap-around; proves the library answers."""
    return LIB.TestDll(int32(value, "value"))


def _block(samples, block_length, name="samples"):
    """BlockLength (default: every sample) and the samples' address; the
    library reads only indices 0 to BlockLength - 1."""
    n = samples.size if isinstance(samples, np.ndarray) and block_length is None else block_length
    n = int32(n if n is not None else 0, "block_length")
    return n, address(samples, name, FLOAT32, max(n, 0))


def _per_channel(array, name, dtype, writes=False):
    return address(array, name, dtype, CHANNELS, writes)


def _outputs(out, kinds, what):
    """The caller's output arrays, or new ones of zeros: kinds are (dtype, entries)."""
    if out is None:
        return tuple(new(dtype, count) for dtype, count in kinds)
    try:
        out = tuple(out)
    except TypeError:
        raise TypeError(f"out: needs the {len(kinds)} arrays of {what}, got {type(out).__name__}") from None
    if len(out) != len(kinds):
        raise ValueError(f"out: needs the {len(kinds)} arrays of {what}")
    return out


ChannelStatistics = namedtuple("ChannelStatistics", "first last max peak min dc_offset mean rms overload")
ChannelStatistics.__doc__ = """Per-channel float32[32] arrays written at the channel's element, in the
channel's physical unit (sample units less the DC offset for type 12), and
``overload``, a uint8 cell: 1 when the raw peak exceeded the range's limit."""

_STATISTICS_REFUSALS = {1: "BlockLength is 0", 2: "the channel is not acquired",
                        3: "the window ends before it starts"}


def channel_statistics(channel: int, samples: NDArray[np.float32], frame_width: int, channel_on: NDArray[np.int32],
                       channel_type: NDArray[np.int32], channel_range: NDArray[np.int32],
                       calib_scale: NDArray[np.float32], calib_offset: NDArray[np.float32], *,
                       remove_dc: bool = True, ring_mode: bool = False, ring_start: int = 0,
                       start_percent: float = 0.0, end_percent: float = 100.0, block_length: Optional[int] = None,
                       out: Optional[Sequence[NDArray[Any]]] = None) -> ChannelStatistics:
    """``Account_Signal_Values``: one channel's statistics over a window of the block.

    samples: float32, ``block_length`` entries (default all); frame_width: samples per frame.
    channel_on, channel_type, channel_range: int32[32]; calib_scale (sample units per
    physical unit), calib_offset (sample units): float32[32].
    Window: start_percent to end_percent of the block (0 to 100). ring_mode reads the
    block as a ring starting at sample ring_start.
    out: eight float32[32] arrays and a uint8 cell, as ChannelStatistics (new ones by default),
    nine separate arrays, none sharing memory with the inputs.
    Returns the ChannelStatistics; refusals raise ZelmorError (the eight elements are then 0).
    """
    n, samples_at = _block(samples, block_length)
    arrays = _outputs(out, [(FLOAT32, CHANNELS)] * 8 + [(UINT8, 1)], "ChannelStatistics")
    names = ["out." + f for f in ChannelStatistics._fields]
    ptrs = [_per_channel(a, name, FLOAT32, True) for a, name in zip(arrays[:8], names)]
    overload = cell(arrays[8], "out.overload", UINT8)
    inputs = {"channel_on": (channel_on, INT32), "channel_type": (channel_type, INT32),
              "channel_range": (channel_range, INT32), "calib_scale": (calib_scale, FLOAT32),
              "calib_offset": (calib_offset, FLOAT32)}
    at = {name: _per_channel(a, name, dtype) for name, (a, dtype) in inputs.items()}
    apart([(name, a, CHANNELS) for name, a in zip(names[:8], arrays)] + [("out.overload", arrays[8], 1)],
          [("samples", samples, n)] + [(name, a, CHANNELS) for name, (a, _) in inputs.items()])
    status = LIB.Account_Signal_Values(
        int32(channel, "channel"), n, samples_at, int32(frame_width, "frame_width"),
        at["channel_on"], at["channel_type"], at["channel_range"], at["calib_scale"], at["calib_offset"],
        flag(remove_dc, "remove_dc"), flag(ring_mode, "ring_mode"), int32(ring_start, "ring_start"),
        real(start_percent, "start_percent"), real(end_percent, "end_percent"), *ptrs, overload)
    if status != 0:
        refuse("Account_Signal_Values", status, _STATISTICS_REFUSALS)
    return ChannelStatistics(*arrays)


_TRACE_REFUSALS = {1: "BlockLength is 0 or the channel is not acquired (the trace is a flat line at ZeroLine)",
                   3: "the window ends before it starts"}


def plot_trace(channel: int, samples: NDArray[np.float32], frame_width: int, channel_on: NDArray[np.int32],
               channel_type: NDArray[np.int32], dc_offset: NDArray[np.float32], calib_offset: NDArray[np.float32],
               calib_scale: NDArray[np.float32], columns: int, zero_line: int, pixels_per_unit: float, *,
               ring_mode: bool = False, ring_start: int = 0, start_percent: float = 0.0,
               end_percent: float = 100.0, block_length: Optional[int] = None,
               trace: Optional[NDArray[np.int32]] = None,
               frame_count: Optional[NDArray[np.int32]] = None) -> Tuple[int, NDArray[np.int32]]:
    """``Signal_Build_Account``: one channel's window as a (low, high) pair of pixel rows per column.

    Rows count down from the top: row = zero_line - value * pixels_per_unit, the value
    in the channel's physical unit after removing dc_offset[channel] (sample units).
    channel_on, channel_type: int32[32]; dc_offset, calib_offset, calib_scale: float32[32].
    trace: int32, 2 * columns entries (pair i at 2i, 2i + 1); frame_count: int32 cell.
    Returns (frames in the window, trace viewed as columns x 2).
    """
    n, samples_at = _block(samples, block_length)
    columns = int32(columns, "columns")
    pairs = 2 * max(columns, 0)
    trace = new(INT32, pairs) if trace is None else trace
    frame_count = new(INT32, 1) if frame_count is None else frame_count
    count_at, trace_at = cell(frame_count, "frame_count", INT32), address(trace, "trace", INT32, pairs, True)
    inputs = {"channel_on": (channel_on, INT32), "dc_offset": (dc_offset, FLOAT32),
              "calib_offset": (calib_offset, FLOAT32), "calib_scale": (calib_scale, FLOAT32),
              "channel_type": (channel_type, INT32)}
    at = {name: _per_channel(a, name, dtype) for name, (a, dtype) in inputs.items()}
    apart([("trace", trace, pairs), ("frame_count", frame_count, 1)],
          [("samples", samples, n)] + [(name, a, CHANNELS) for name, (a, _) in inputs.items()])
    status = LIB.Signal_Build_Account(
        count_at, columns, int32(zero_line, "zero_line"), real(pixels_per_unit, "pixels_per_unit"),
        int32(channel, "channel"), n, at["channel_on"], trace_at, int32(frame_width, "frame_width"),
        real(start_percent, "start_percent"), real(end_percent, "end_percent"), flag(ring_mode, "ring_mode"),
        int32(ring_start, "ring_start"), samples_at, at["dc_offset"], at["calib_offset"], at["calib_scale"],
        at["channel_type"])
    if status != 0:
        refuse("Signal_Build_Account", status, _TRACE_REFUSALS)
    return int(frame_count[0]), trace.reshape(-1)[: 2 * columns].reshape(columns, 2)


ImpellerRates = namedtuple("ImpellerRates", "status crossing_count pulse_rate value")
ImpellerRates.__doc__ = """status 0, or 1 when a channel counted past 100000 crossings (that channel's
crossing_count is 100001, later channels untouched); crossing_count int32[32];
pulse_rate float32[32] in pulses per minute; value float32[32] = pulses per second
x slope + intercept."""


def impeller_rates(channel_on: NDArray[np.int32], flags_a: NDArray[np.int32], flags_b: NDArray[np.int32],
                   channel_type: NDArray[np.int32], slope: NDArray[np.float32], intercept: NDArray[np.float32],
                   frame_rate: float, samples: NDArray[np.float32], frame_width: int, *,
                   given_frequency: Optional[NDArray[np.float32]] = None, compute_levels: bool = True,
                   count_threshold: int = 0, arm_level: int = 0, start_percent: float = 0.0,
                   end_percent: float = 100.0, block_length: Optional[int] = None,
                   out: Optional[Sequence[NDArray[Any]]] = None) -> ImpellerRates:
    """``Vertuschka``: pulse rate and calibrated value of every impeller channel.

    An impeller channel has channel_on, flags_a and flags_b 1 and channel_type 12
    (all int32[32]). slope, intercept: float32[32]. frame_rate: frames per second.
    given_frequency (float32[32], pulses per second) selects given mode; without it
    pulses are counted in the window with the levels arm_level and count_threshold
    (sample units), or with the window's mean and RMS when compute_levels is set.
    out: (crossing_count int32[32], pulse_rate float32[32], value float32[32]).
    Returns ImpellerRates.
    """
    n, samples_at = _block(samples, block_length)
    counts, rates, values = _outputs(out, [(INT32, CHANNELS), (FLOAT32, CHANNELS), (FLOAT32, CHANNELS)],
                                     "crossing_count, pulse_rate, value")
    given = given_frequency is not None
    given_frequency = new(FLOAT32, CHANNELS) if not given else given_frequency
    width = int32(frame_width, "frame_width")
    inputs = {"channel_on": (channel_on, INT32), "flags_a": (flags_a, INT32), "flags_b": (flags_b, INT32),
              "channel_type": (channel_type, INT32), "slope": (slope, FLOAT32), "intercept": (intercept, FLOAT32),
              "given_frequency": (given_frequency, FLOAT32)}
    at = {name: _per_channel(a, name, dtype) for name, (a, dtype) in inputs.items()}
    outputs = {"out.crossing_count": (counts, INT32), "out.pulse_rate": (rates, FLOAT32),
               "out.value": (values, FLOAT32)}
    out_at = [_per_channel(a, name, dtype, True) for name, (a, dtype) in outputs.items()]
    apart([(name, a, CHANNELS) for name, (a, _) in outputs.items()],
          [("samples", samples, n)] + [(name, a, CHANNELS) for name, (a, _) in inputs.items()])
    status = LIB.Vertuschka(
        at["channel_on"], at["flags_a"], at["flags_b"], at["channel_type"], at["slope"], at["intercept"],
        real(frame_rate, "frame_rate"), flag(given, "given_frequency"), at["given_frequency"],
        flag(compute_levels, "compute_levels"), int32(count_threshold, "count_threshold"),
        int32(arm_level, "arm_level"), *out_at, n, samples_at, width,
        real(start_percent, "start_percent"), real(end_percent, "end_percent"))
    # Status 1 is a refusal for an empty block, and the count limit otherwise.
    if status != 0 and not (status == 1 and n != 0 and width != 0):
        refuse("Vertuschka", status, {1: "BlockLength or FrameWidth is 0"})
    return ImpellerRates(status, counts, rates, values)


# C-contiguous, aligned and writable, as one test of the flags' bits.
_FFT_FLAGS = 1 | 256 | 1024
_DIRECTIONS = {1: "forward", -1: "inverse"}


def _direction(direction):
    # The export multiplies each stage's sine by -direction: 0 or 3 would return
    # status 0 with something that is not a Fourier transform.
    if isinstance(direction, (bool, np.bool_)):
        raise TypeError(f"direction: needs 1 (forward) or -1 (inverse), got {direction!r}")
    d = int32(direction, "direction")
    if d not in _DIRECTIONS:
        raise ValueError(f"direction: needs 1 (forward) or -1 (inverse), got {direction!r}")
    return d


def fft_in_place(re: FloatArray, im: FloatArray, direction: int = 1) -> Tuple[FloatArray, FloatArray]:
    """``FFT``: the complex transform of re + i*im, in place, in natural order.

    re, im: separate one-dimensional float64 arrays of the same length N, a power
    of two (1 included). direction 1: X[k] = sum x[n] exp(-2 pi i nk/N), numpy's
    np.fft.fft; -1: sum X[k] exp(+2 pi i nk/N), the inverse without the 1/N
    factor (N times np.fft.ifft). The library's pi is 3.14159265358, so results
    differ from numpy's by up to about 1e-10 relative. Returns (re, im).
    N not a power of two raises ZelmorError (-1) and changes nothing.
    """
    # The common case in as few steps as the checks allow: the per-call cost is
    # what a short transform feels.
    if (type(re) is _ndarray and type(im) is _ndarray and re.dtype is FLOAT64 and im.dtype is FLOAT64
            and re.flags.num & _FFT_FLAGS == _FFT_FLAGS and im.flags.num & _FFT_FLAGS == _FFT_FLAGS
            and re.ndim == 1 and im.ndim == 1 and re.size == im.size and re.size
            and type(direction) is int and (direction == 1 or direction == -1)):
        n = re.size
        # ndarray is a writable buffer, which the stubs of from_buffer do not list.
        re_at, im_at = _addressof(_view(re)), _addressof(_view(im))  # type: ignore[arg-type]
        # Both runs are contiguous: they are apart when one starts past the other's end.
        if re_at - im_at >= 8 * n or im_at - re_at >= 8 * n:
            status = _FFT(re_at, im_at, n, direction)
            if status != 0:
                raise ZelmorError("FFT", -1, f"{n} points is not a power of two (nothing was changed)")
            return re, im
    n = re.size if isinstance(re, np.ndarray) else 0
    re_at, im_at = address(re, "re", FLOAT64, n, True), address(im, "im", FLOAT64, n, True)
    one_dimensional(re, "re")
    one_dimensional(im, "im")
    if im.size != n:
        raise ValueError(f"im: needs {n} entries, the length of re; has {im.size}")
    d = _direction(direction)
    apart([("im", im, n), ("re", re, n)])
    status = LIB.FFT(re_at, im_at, int32(n, "re"), d)
    if status != 0:
        raise ZelmorError("FFT", -1, f"{n} points is not a power of two (nothing was changed)")
    return re, im


def _transform(x, name, direction, divide):
    """New complex128 transforms of `x` along its last axis, one export call per row."""
    if x is None:
        raise TypeError(f"{name}: needs an array of real or complex numbers, got None")
    z = np.asarray(x)
    if z.dtype.kind not in "biufc":
        raise TypeError(f"{name}: needs real or complex numbers, got {z.dtype}")
    if z.ndim == 0:
        raise ValueError(f"{name}: needs at least one axis, got a scalar")
    n = z.shape[-1]
    if n < 1 or n & (n - 1) or n > INT32_MAX:
        raise ValueError(f"{name}: needs a power-of-two length along the last axis (1, 2, 4, ...), has {n}")
    result = np.empty(z.shape, dtype=np.complex128)
    re, im = np.empty(n), np.empty(n)
    for row in np.ndindex(z.shape[:-1]):
        line = z[row]
        re[...] = line.real
        im[...] = line.imag if np.iscomplexobj(line) else 0.0
        fft_in_place(re, im, direction)
        result[row].real, result[row].imag = re, im
    if divide:
        result /= n
    return result


@overload
def fft(x: ArrayLike) -> ComplexArray: ...
@overload
def fft(x: FloatArray, im: FloatArray, direction: int = 1) -> Tuple[FloatArray, FloatArray]: ...


def fft(x, im=None, direction=None):
    """The forward transform with numpy's conventions: ``fft(x)`` is np.fft.fft(x).

    x: real or complex numbers, any shape; transformed along its last axis, whose
    length must be a power of two (1 included; others raise ValueError). Returns a
    new complex128 array of x's shape, X[k] = sum x[n] exp(-2 pi i nk/N), no
    scaling; x is left alone. Within about 1e-10 relative of numpy (the library's
    pi is 3.14159265358).

    ``fft(re, im[, direction])``, two float64 arrays, is fft_in_place: the export
    itself, transforming them in place.
    """
    if im is not None:
        return fft_in_place(x, im, 1 if direction is None else direction)
    if direction is not None:
        raise TypeError("direction: only with the in-place form fft(re, im, direction); ifft(X) is the inverse")
    return _transform(x, "x", 1, False)


@overload
def ifft(x: ArrayLike) -> ComplexArray: ...
@overload
def ifft(x: FloatArray, im: FloatArray) -> Tuple[FloatArray, FloatArray]: ...


def ifft(x, im=None):
    """The inverse transform with numpy's conventions: ``ifft(X)`` is np.fft.ifft(X).

    X: as for fft, along its last axis. Returns a new complex128 array,
    x[n] = (1/N) sum X[k] exp(+2 pi i nk/N), so ifft(fft(x)) gives x back.

    ``ifft(re, im)``, two float64 arrays, is fft_in_place(re, im, -1): in place and
    without the 1/N factor (N times the inverse), as the export computes it.
    """
    if im is not None:
        return fft_in_place(x, im, -1)
    return _transform(x, "x", -1, True)


def fft_copy(x: ArrayLike, inverse: bool = False) -> ComplexArray:
    """The transform of a copy of `x` (real or complex numbers) along its last axis
    as a new complex128 array, exactly what fft_in_place leaves in the arrays;
    `x` is left alone. ``inverse`` is the export's inverse: N times np.fft.ifft."""
    return _transform(x, "x", -1 if flag(inverse, "inverse") else 1, False)


Spectrum = namedtuple("Spectrum", "amplitudes max_amplitude peak_frequency peak_phase dc_level")
Spectrum.__doc__ = """amplitudes: float64, line k at k x frequency_step (entry 0 is 0); max_amplitude;
peak_frequency (unit of frequency_step) and peak_phase (whole degrees 0 to 359,
as the phase of a sine), None when no line was a peak; dc_level = re[0] / sample_count."""


def amplitude_spectrum(re: FloatArray, im: FloatArray, *, sample_count: Optional[int] = None,
                       point_count: Optional[int] = None, divisor: float = 1.0, type_code: int = 5,
                       frequency_step: float = 1.0, out: Optional[FloatArray] = None) -> Spectrum:
    """``AccountSpectr``: one-sided amplitude spectrum of a transform and its strongest line.

    re, im: the transform (one-dimensional float64, as fft_in_place leaves it);
    point_count defaults to their length and sample_count (samples behind the
    transform) to point_count. H = min(both) // 2 lines: lines 1 to H - 1 are
    written to out (float64, H entries, new by default, apart from re and im).

    Line k's amplitude is |re[k] + i im[k]| x scale, scale = (sample_count // H)
    / sample_count / divisor. With sample_count = point_count = N that is 2/N:
    for a real x of N samples, amplitudes[k] = 2 |np.fft.rfft(x)[k]| / N / divisor,
    and a sine on line k reads its peak amplitude. Type codes 0 and 1 double the
    scale (4/N), type code 14 multiplies it by 0.707 (1.414/N).
    """
    one_dimensional(re, "re")
    one_dimensional(im, "im")
    pc = int32(re.size if point_count is None and isinstance(re, np.ndarray) else point_count or 0, "point_count")
    sc = int32(pc if sample_count is None else sample_count, "sample_count")
    lines = c_div(min(pc, sc), 2)
    out = new(FLOAT64, max(lines, 1)) if out is None else out
    max_amplitude, dc_level = new(FLOAT64, 1), new(FLOAT64, 1)
    peak_frequency, peak_phase = new(FLOAT32, 1, np.nan), new(INT32, 1, -2**31)
    read_re, read_im = max(lines, 1), lines if lines >= 2 else 0
    re_at, im_at = address(re, "re", FLOAT64, read_re), address(im, "im", FLOAT64, read_im)
    out_at = address(out, "out", FLOAT64, max(lines, 1), True)
    apart([("out", out, max(lines, 1))], [("re", re, read_re), ("im", im, read_im)])
    LIB.AccountSpectr(
        re_at, im_at, out_at, pc, real(divisor, "divisor", single=True), int32(type_code, "type_code"),
        max_amplitude.ctypes.data, peak_frequency.ctypes.data, peak_phase.ctypes.data, sc,
        dc_level.ctypes.data, real(frequency_step, "frequency_step"))
    found = not np.isnan(peak_frequency[0])
    return Spectrum(out, float(max_amplitude[0]), float(peak_frequency[0]) if found else None,
                    int(peak_phase[0]) if found else None, float(dc_level[0]))


Probe = namedtuple("Probe", "amplitudes phases found")
Probe.__doc__ = """amplitudes float32[n + 1] and phases int32[n + 1] (degrees) per row, entry 0
shared by the fundamental and row 0; found: float32, 33 per row, the frequency found
for row k of the channel at found[k, channel] (its expected one until a line above 1 is found)."""


def probe_harmonics(channel: int, harmonic_count: int, spectrum: FloatArray, re: FloatArray, im: FloatArray,
                    expected: NDArray[np.float32], channel_type: NDArray[np.int32], fundamental: float,
                    frequency_step: float, *, line_count: Optional[int] = None,
                    amplitudes: Optional[NDArray[np.float32]] = None, phases: Optional[NDArray[np.int32]] = None,
                    found: Optional[NDArray[np.float32]] = None) -> Probe:
    """``AccountProbe``: amplitude and phase of the fundamental and expected harmonics.

    spectrum: the amplitudes of amplitude_spectrum; re, im: the transform; all float64,
    line_count entries (default: the spectrum's length). expected: float32 with 32
    entries per row (expected[k, c] = row k of channel c, Hz; -1 for none),
    harmonic_count + 1 rows. channel_type: int32[32]. fundamental, frequency_step: Hz.
    found: float32 with 33 entries per row, harmonic_count + 1 rows (new by default).
    amplitudes, phases and found must not share memory with any other array.
    Returns Probe.
    """
    for name, array in (("spectrum", spectrum), ("re", re), ("im", im)):
        one_dimensional(array, name)
    c = int32(channel, "channel")
    rows = int32(harmonic_count, "harmonic_count")
    lines = int32(spectrum.size if line_count is None and isinstance(spectrum, np.ndarray) else line_count or 0,
                  "line_count")
    count = max(rows + 1, 0)
    amplitudes = new(FLOAT32, count) if amplitudes is None else amplitudes
    phases = new(INT32, count) if phases is None else phases
    found = new(FLOAT32, 33 * count).reshape(count, 33) if found is None else found
    known = 0 <= c < CHANNELS and rows >= 0
    reach_expected, reach_found, reach_lines = (c + 32 * rows + 1 if known else 0, c + 33 * rows + 1 if known else 0,
                                                max(lines, 0))
    written = [("amplitudes", amplitudes, count), ("phases", phases, count), ("found", found, reach_found)]
    read = [("expected", expected, reach_expected), ("channel_type", channel_type, CHANNELS),
            ("spectrum", spectrum, reach_lines), ("re", re, reach_lines), ("im", im, reach_lines)]
    at = [address(amplitudes, "amplitudes", FLOAT32, count, True), address(phases, "phases", INT32, count, True),
          address(expected, "expected", FLOAT32, reach_expected),
          address(found, "found", FLOAT32, reach_found, True), _per_channel(channel_type, "channel_type", INT32)]
    lines_at = [address(a, name, FLOAT64, reach_lines) for name, a, _ in read[2:]]
    apart(written, read)
    LIB.AccountProbe(rows, c, lines, *at, 0, real(fundamental, "fundamental"),
                     real(frequency_step, "frequency_step"), *lines_at)
    return Probe(amplitudes, phases, found)


SpectrumPlot = namedtuple("SpectrumPlot", "rows decade_steps")
SpectrumPlot.__doc__ = """rows: int32 pixel row per column (plot_height where no line falls);
decade_steps: float64[4], pixels per line in each decade (NaN where not active)."""


def spectrum_plot(spectrum: FloatArray, columns: int, plot_height: int, plot_width: int, axis_divisions: int,
                  decade_divisions: Sequence[int], frequency_step: float, amplitude_per_pixel: float, *,
                  last_line: Optional[int] = None, rows: Optional[NDArray[np.int32]] = None,
                  decade_steps: Optional[FloatArray] = None) -> SpectrumPlot:
    """``AccountDataBuildSpectr``: the spectrum on a plot of up to four linear decades
    (up to 10, 100, 1000 and 10000 in the unit of frequency_step).

    spectrum: float64, lines 1 to last_line read (default: its last line);
    rows: int32, `columns` entries; decade_divisions: four division counts;
    axis_divisions of 19, 28, 37 or more activate decades 2, 3, 4.
    A plot_width or plot_height below 1 raises ZelmorError (status 1).
    """
    one_dimensional(spectrum, "spectrum")
    columns = int32(columns, "columns")
    last = int32(spectrum.size - 1 if last_line is None and isinstance(spectrum, np.ndarray) else last_line or 0,
                 "last_line")
    rows = new(INT32, max(columns, 0)) if rows is None else rows
    steps = new(FLOAT64, 4, np.nan) if decade_steps is None else decade_steps
    if isinstance(decade_divisions, (str, bytes)) or not hasattr(decade_divisions, "__len__"):
        raise TypeError(f"decade_divisions: needs four division counts, got {type(decade_divisions).__name__}")
    if len(decade_divisions) != 4:
        raise ValueError("decade_divisions: needs four division counts")
    d = [int32(v, "decade_divisions") for v in decade_divisions]
    reach = last + 1 if last >= 1 else 0
    rows_at = address(rows, "rows", INT32, max(columns, 0), True)
    steps_at = address(steps, "decade_steps", FLOAT64, 4, True)
    spectrum_at = address(spectrum, "spectrum", FLOAT64, reach)
    apart([("rows", rows, max(columns, 0)), ("decade_steps", steps, 4)], [("spectrum", spectrum, reach)])
    status = LIB.AccountDataBuildSpectr(
        columns, rows_at, int32(plot_height, "plot_height"), int32(plot_width, "plot_width"),
        int32(axis_divisions, "axis_divisions"), *d, real(frequency_step, "frequency_step"), last, spectrum_at,
        real(amplitude_per_pixel, "amplitude_per_pixel"), steps_at, steps_at + 8, steps_at + 16, steps_at + 24)
    if status != 0:
        refuse("AccountDataBuildSpectr", status, {1: "PlotWidth or PlotHeight is below 1"})
    return SpectrumPlot(rows, steps)


def detect_range(lower_limit: int, upper_limit: int, lower_override: int, upper_override: int,
                 values: NDArray[np.int32]) -> int:
    """``DetectRange``: kept for the host's declaration; returns 0 and changes nothing.
    values: int32, all of its entries offered."""
    return LIB.DetectRange(int32(lower_limit, "lower_limit"), int32(upper_limit, "upper_limit"),
                           int32(lower_override, "lower_override"), int32(upper_override, "upper_override"),
                           int32(values.size if isinstance(values, np.ndarray) else 0, "values"),
                           address(values, "values", INT32, 0))


def fundamental() -> float:
    """``Fmin_Account``: the common fundamental of the stored generator settings, Hz
    (0.1 when there is none)."""
    return LIB.Fmin_Account()


def detect_new_signal() -> Tuple[bool, bool]:
    """``Detect_New_Signal``: (channel 1 changed, channel 2 changed) since the last
    synthesis, comparing the stored settings with the snapshot."""
    changed = new(INT32, 2)
    LIB.Detect_New_Signal(changed.ctypes.data, changed.ctypes.data + 4)
    return bool(changed[0] == 1), bool(changed[1] == 1)


def _build(export, samples, period_length):
    n = int32(samples.size if period_length is None and isinstance(samples, np.ndarray) else period_length or 0,
              "period_length")
    export(n, address(samples, "samples", FLOAT64, max(n, 0), True))
    return samples


def build_signal_model_ch1(samples: FloatArray, period_length: Optional[int] = None) -> FloatArray:
    """``BuildSignalModelCh1``: one period of channel 1 from the stored settings into
    samples[0 : period_length] (float64, output unit; default: the whole array),
    and the settings snapshot. Returns samples."""
    return _build(LIB.BuildSignalModelCh1, samples, period_length)


def build_signal_model_ch2(samples: FloatArray, period_length: Optional[int] = None) -> FloatArray:
    """``BuildSignalModelCh2``: as build_signal_model_ch1 for channel 2 (channel 1's
    settings when "Synhro" is 1)."""
    return _build(LIB.BuildSignalModelCh2, samples, period_length)


Marks = namedtuple("Marks", "status mark_count marks mark_rates first_rate last_rate first_percent "
                            "last_percent threshold polarity")
Marks.__doc__ = """status 0 (two marks or more), 5 (marks full: 10000), 6 (no mark), 7 (one
mark) or 9 (swing below min_swing); marks (int32, frame numbers) and mark_rates
(float64, per minute) are the host's arrays, valid up to mark_count and mark_count - 1;
first/last_rate per minute; first/last_percent of the nominal rate; the threshold
(sample units) and polarity (1: marks rise above it) used."""

_MARK_REFUSALS = {1: "FrameWidth is 0", 2: "no channel has MarkerFlags 1 and ChannelType 3",
                  3: "more than one channel has MarkerFlags 1 and ChannelType 3"}


def revolution_marks(samples: NDArray[np.float32], frame_width: int, channel_on: NDArray[np.int32],
                     marker_flags: NDArray[np.int32], channel_type: NDArray[np.int32], frame_rate: float,
                     nominal_rate: float, *, whole_block: bool = True, start_frame: int = 0, end_frame: int = 0,
                     block_length: Optional[int] = None, compute_level: bool = True, threshold: int = 0,
                     polarity: int = 1, min_swing: int = 0, dead_zone: int = 0,
                     marks: Optional[NDArray[np.int32]] = None,
                     mark_rates: Optional[FloatArray] = None) -> Marks:
    """``Otmetchick``: revolution marks in the marker channel (type 3 with marker_flags 1)
    and the rotation rates between them, per minute.

    The window is the whole block, or frames start_frame to end_frame (both included,
    the samples array then needs (end_frame + 1) * frame_width entries). With
    compute_level the threshold and polarity come from the window; otherwise the given
    threshold (sample units) and polarity (1 or True: marks rise above it; 0 or False:
    they fall below it) are used.
    marks: int32, 10000 entries; mark_rates: float64, 9999 entries (new by default),
    apart from each other and from the inputs.
    Returns Marks.
    """
    width = int32(frame_width, "frame_width")
    whole = flag(whole_block, "whole_block")
    first, last = int32(start_frame, "start_frame"), int32(end_frame, "end_frame")
    if whole:
        n, samples_at = _block(samples, block_length)
        n_read = max(n, 0)
    else:
        # Only BlockLength bounds a whole-block window; frames given by number
        # must all lie in the array.
        n = int32(0 if block_length is None else block_length, "block_length")
        n_read = (last + 1) * width if width > 0 and 0 <= first <= last else 0
        samples_at = address(samples, "samples", FLOAT32, n_read)
    marks = new(INT32, MARK_CAPACITY) if marks is None else marks
    mark_rates = new(FLOAT64, MARK_CAPACITY - 1) if mark_rates is None else mark_rates
    cells_i = np.array([0, int32(threshold, "threshold"), 0, 0], dtype=np.int32)  # count, threshold, percents
    cells_d = new(FLOAT64, 2)
    pol = np.array([flag(polarity, "polarity")], dtype=np.uint8)
    i_at, d_at = cells_i.ctypes.data, cells_d.ctypes.data
    rates_at = address(mark_rates, "mark_rates", FLOAT64, MARK_CAPACITY - 1, True)
    marks_at = address(marks, "marks", INT32, MARK_CAPACITY, True)
    inputs = {"channel_on": channel_on, "marker_flags": marker_flags, "channel_type": channel_type}
    at = {name: _per_channel(a, name, INT32) for name, a in inputs.items()}
    apart([("marks", marks, MARK_CAPACITY), ("mark_rates", mark_rates, MARK_CAPACITY - 1)],
          [("samples", samples, n_read)] + [(name, a, CHANNELS) for name, a in inputs.items()])
    status = LIB.Otmetchick(
        whole, rates_at, i_at, int32(dead_zone, "dead_zone"), marks_at, pol.ctypes.data, i_at + 4,
        int32(min_swing, "min_swing"), first, last, n, samples_at, flag(compute_level, "compute_level"), width,
        at["channel_on"], d_at, d_at + 8, i_at + 8, i_at + 12, at["marker_flags"], at["channel_type"],
        real(frame_rate, "frame_rate"), real(nominal_rate, "nominal_rate"))
    if status not in (0, 5, 6, 7, 9):
        refuse("Otmetchick", status, _MARK_REFUSALS)
    count = MARK_CAPACITY if status == 5 else int(cells_i[0])
    return Marks(status, count, marks, mark_rates, float(cells_d[0]), float(cells_d[1]), int(cells_i[2]),
                 int(cells_i[3]), int(cells_i[1]), int(pol[0]))
