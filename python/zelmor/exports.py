"""One function per export of Zelmor_Dll, on numpy arrays.

Every array is checked before the call (type, contiguity, writability where the
library writes, and length against the extent the export reads or writes):
a wrong array raises ValueError naming the parameter and what it needs, and the
library is not called. Refusals come back as ZelmorError with the status and its
meaning; statuses that report what the data allowed are returned as values.

Per-channel arrays have 32 elements, indexed by channel number 0 to 31.
A sample block is float32 samples interleaved frame by frame over the acquired
channels (those whose ``channel_on`` element is 1, in increasing order).
Two-dimensional host arrays are stored with the first index varying fastest:
in numpy, C order with the row index first (``expected[k, c]``).
"""
from collections import namedtuple

import numpy as np

from ._checks import (CHANNELS, FLOAT32, FLOAT64, INT32, UINT8, ZelmorError, _addressof, _view, address,
                      c_div, cell, flag, int32, new, refuse)
from ._library import LIB

_ndarray = np.ndarray
_FFT = LIB.FFT

MARK_CAPACITY = 10000  # the marks array's room; the 10000th mark ends the scan


def dll_check(value):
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
    out = tuple(out)
    if len(out) != len(kinds):
        raise ValueError(f"out: needs the {len(kinds)} arrays of {what}")
    return out


ChannelStatistics = namedtuple("ChannelStatistics", "first last max peak min dc_offset mean rms overload")
ChannelStatistics.__doc__ = """Per-channel float32[32] arrays written at the channel's element, in the
channel's physical unit (sample units less the DC offset for type 12), and
``overload``, a uint8 cell: 1 when the raw peak exceeded the range's limit."""

_STATISTICS_REFUSALS = {1: "BlockLength is 0", 2: "the channel is not acquired",
                        3: "the window ends before it starts"}


def channel_statistics(channel, samples, frame_width, channel_on, channel_type, channel_range,
                       calib_scale, calib_offset, *, remove_dc=True, ring_mode=False, ring_start=0,
                       start_percent=0.0, end_percent=100.0, block_length=None, out=None):
    """``Account_Signal_Values``: one channel's statistics over a window of the block.

    samples: float32, ``block_length`` entries (default all); frame_width: samples per frame.
    channel_on, channel_type, channel_range: int32[32]; calib_scale (sample units per
    physical unit), calib_offset (sample units): float32[32].
    Window: start_percent to end_percent of the block (0 to 100). ring_mode reads the
    block as a ring starting at sample ring_start.
    out: eight float32[32] arrays and a uint8 cell, as ChannelStatistics (new ones by default).
    Returns the ChannelStatistics; refusals raise ZelmorError (the eight elements are then 0).
    """
    n, samples_at = _block(samples, block_length)
    arrays = _outputs(out, [(FLOAT32, CHANNELS)] * 8 + [(UINT8, 1)], "ChannelStatistics")
    ptrs = [_per_channel(a, "out." + f, FLOAT32, True) for a, f in zip(arrays[:8], ChannelStatistics._fields)]
    overload = cell(arrays[8], "out.overload", UINT8)
    status = LIB.Account_Signal_Values(
        int32(channel, "channel"), n, samples_at, int32(frame_width, "frame_width"),
        _per_channel(channel_on, "channel_on", INT32), _per_channel(channel_type, "channel_type", INT32),
        _per_channel(channel_range, "channel_range", INT32), _per_channel(calib_scale, "calib_scale", FLOAT32),
        _per_channel(calib_offset, "calib_offset", FLOAT32), flag(remove_dc), flag(ring_mode),
        int32(ring_start, "ring_start"), float(start_percent), float(end_percent), *ptrs, overload)
    if status != 0:
        refuse("Account_Signal_Values", status, _STATISTICS_REFUSALS)
    return ChannelStatistics(*arrays)


_TRACE_REFUSALS = {1: "BlockLength is 0 or the channel is not acquired (the trace is a flat line at ZeroLine)",
                   3: "the window ends before it starts"}


def plot_trace(channel, samples, frame_width, channel_on, channel_type, dc_offset, calib_offset,
               calib_scale, columns, zero_line, pixels_per_unit, *, ring_mode=False, ring_start=0,
               start_percent=0.0, end_percent=100.0, block_length=None, trace=None, frame_count=None):
    """``Signal_Build_Account``: one channel's window as a (low, high) pair of pixel rows per column.

    Rows count down from the top: row = zero_line - value * pixels_per_unit, the value
    in the channel's physical unit after removing dc_offset[channel] (sample units).
    channel_on, channel_type: int32[32]; dc_offset, calib_offset, calib_scale: float32[32].
    trace: int32, 2 * columns entries (pair i at 2i, 2i + 1); frame_count: int32 cell.
    Returns (frames in the window, trace viewed as columns x 2).
    """
    n, samples_at = _block(samples, block_length)
    columns = int32(columns, "columns")
    trace = new(INT32, 2 * max(columns, 0)) if trace is None else trace
    frame_count = new(INT32, 1) if frame_count is None else frame_count
    status = LIB.Signal_Build_Account(
        cell(frame_count, "frame_count", INT32), columns, int32(zero_line, "zero_line"),
        float(pixels_per_unit), int32(channel, "channel"), n, _per_channel(channel_on, "channel_on", INT32),
        address(trace, "trace", INT32, 2 * max(columns, 0), True), int32(frame_width, "frame_width"),
        float(start_percent), float(end_percent), flag(ring_mode), int32(ring_start, "ring_start"),
        samples_at, _per_channel(dc_offset, "dc_offset", FLOAT32),
        _per_channel(calib_offset, "calib_offset", FLOAT32), _per_channel(calib_scale, "calib_scale", FLOAT32),
        _per_channel(channel_type, "channel_type", INT32))
    if status != 0:
        refuse("Signal_Build_Account", status, _TRACE_REFUSALS)
    return int(frame_count[0]), trace.reshape(-1)[: 2 * columns].reshape(columns, 2)


ImpellerRates = namedtuple("ImpellerRates", "status crossing_count pulse_rate value")
ImpellerRates.__doc__ = """status 0, or 1 when a channel counted past 100000 crossings (that channel's
crossing_count is 100001, later channels untouched); crossing_count int32[32];
pulse_rate float32[32] in pulses per minute; value float32[32] = pulses per second
x slope + intercept."""


def impeller_rates(channel_on, flags_a, flags_b, channel_type, slope, intercept, frame_rate, samples,
                   frame_width, *, given_frequency=None, compute_levels=True, count_threshold=0,
                   arm_level=0, start_percent=0.0, end_percent=100.0, block_length=None, out=None):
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
    status = LIB.Vertuschka(
        _per_channel(channel_on, "channel_on", INT32), _per_channel(flags_a, "flags_a", INT32),
        _per_channel(flags_b, "flags_b", INT32), _per_channel(channel_type, "channel_type", INT32),
        _per_channel(slope, "slope", FLOAT32), _per_channel(intercept, "intercept", FLOAT32),
        float(frame_rate), flag(given), _per_channel(given_frequency, "given_frequency", FLOAT32),
        flag(compute_levels), int32(count_threshold, "count_threshold"), int32(arm_level, "arm_level"),
        _per_channel(counts, "out.crossing_count", INT32, True), _per_channel(rates, "out.pulse_rate", FLOAT32, True),
        _per_channel(values, "out.value", FLOAT32, True), n, samples_at, width,
        float(start_percent), float(end_percent))
    # Status 1 is a refusal for an empty block, and the count limit otherwise.
    if status != 0 and not (status == 1 and n != 0 and width != 0):
        refuse("Vertuschka", status, {1: "BlockLength or FrameWidth is 0"})
    return ImpellerRates(status, counts, rates, values)


# C-contiguous, aligned and writable, as one test of the flags' bits.
_FFT_FLAGS = 1 | 256 | 1024


def fft(re, im, direction=1):
    """``FFT``: the complex transform of re + i*im, in place, in natural order.

    re, im: float64 arrays of the same length N, a power of two (1 included).
    direction +1: X[k] = sum x[n] exp(-2 pi i nk/N); -1: the inverse without the
    1/N factor. Returns (re, im). N not a power of two raises ZelmorError (-1).
    """
    # The common case in as few steps as the checks allow: the per-call cost is
    # what a short transform feels.
    if (type(re) is _ndarray and type(im) is _ndarray and re.dtype is FLOAT64 and im.dtype is FLOAT64
            and re.flags.num & _FFT_FLAGS == _FFT_FLAGS and im.flags.num & _FFT_FLAGS == _FFT_FLAGS
            and re.size == im.size and re.size and (direction == 1 or direction == -1)):
        n = re.size
        status = _FFT(_addressof(_view(re)), _addressof(_view(im)), n, direction)
    else:
        n = re.size if isinstance(re, np.ndarray) else 0
        re_at, im_at = address(re, "re", FLOAT64, n, True), address(im, "im", FLOAT64, n, True)
        if im.size != n:
            raise ValueError(f"im: needs {n} entries, the length of re; has {im.size}")
        status = LIB.FFT(re_at, im_at, int32(n, "re"), int32(direction, "direction"))
    if status != 0:
        raise ZelmorError("FFT", -1, f"{n} points is not a power of two (nothing was changed)")
    return re, im


def ifft(re, im):
    """``FFT`` with direction -1, in place: the inverse transform times N."""
    return fft(re, im, -1)


def fft_copy(x, inverse=False):
    """The transform of a copy of `x` (any real or complex sequence) as a new
    complex128 array; `x` is left alone. ``inverse`` multiplies by N, as ifft does."""
    z = np.asarray(x)
    re = np.array(z.real, dtype=np.float64, order="C").reshape(-1)
    im = np.array(z.imag, dtype=np.float64, order="C").reshape(-1) if np.iscomplexobj(z) else np.zeros_like(re)
    fft(re, im, -1 if inverse else 1)
    return re + 1j * im


Spectrum = namedtuple("Spectrum", "amplitudes max_amplitude peak_frequency peak_phase dc_level")
Spectrum.__doc__ = """amplitudes: float64, line k at k x frequency_step (entry 0 is 0); max_amplitude;
peak_frequency (unit of frequency_step) and peak_phase (whole degrees 0 to 359,
as the phase of a sine), None when no line was a peak; dc_level = re[0] / sample_count."""


def amplitude_spectrum(re, im, *, sample_count=None, point_count=None, divisor=1.0, type_code=5,
                       frequency_step=1.0, out=None):
    """``AccountSpectr``: one-sided amplitude spectrum of a transform and its strongest line.

    re, im: the transform (float64, see fft); point_count defaults to their length and
    sample_count (samples behind the transform) to point_count. H = min(both) / 2 lines:
    lines 1 to H - 1 are written to out (float64, H entries, new by default).
    Amplitudes are scaled by 2/N for type codes 0 and 1, 0.707/N for 14, 1/N otherwise
    (when sample_count = N), and divided by `divisor`.
    """
    pc = int32(re.size if point_count is None and isinstance(re, np.ndarray) else point_count or 0, "point_count")
    sc = int32(pc if sample_count is None else sample_count, "sample_count")
    lines = c_div(min(pc, sc), 2)
    out = new(FLOAT64, max(lines, 1)) if out is None else out
    max_amplitude, dc_level = new(FLOAT64, 1), new(FLOAT64, 1)
    peak_frequency, peak_phase = new(FLOAT32, 1, np.nan), new(INT32, 1, -2**31)
    LIB.AccountSpectr(
        address(re, "re", FLOAT64, max(lines, 1)), address(im, "im", FLOAT64, lines if lines >= 2 else 0),
        address(out, "out", FLOAT64, max(lines, 1), True), pc, float(divisor), int32(type_code, "type_code"),
        max_amplitude.ctypes.data, peak_frequency.ctypes.data, peak_phase.ctypes.data, sc,
        dc_level.ctypes.data, float(frequency_step))
    found = not np.isnan(peak_frequency[0])
    return Spectrum(out, float(max_amplitude[0]), float(peak_frequency[0]) if found else None,
                    int(peak_phase[0]) if found else None, float(dc_level[0]))


Probe = namedtuple("Probe", "amplitudes phases found")
Probe.__doc__ = """amplitudes float32[n + 1] and phases int32[n + 1] (degrees) per row, entry 0
shared by the fundamental and row 0; found: float32, 33 per row, the frequency found
for row k of the channel at found[k, channel] (its expected one until a line above 1 is found)."""


def probe_harmonics(channel, harmonic_count, spectrum, re, im, expected, channel_type, fundamental,
                    frequency_step, *, line_count=None, amplitudes=None, phases=None, found=None):
    """``AccountProbe``: amplitude and phase of the fundamental and expected harmonics.

    spectrum: the amplitudes of amplitude_spectrum; re, im: the transform; all float64,
    line_count entries (default: the spectrum's length). expected: float32 with 32
    entries per row (expected[k, c] = row k of channel c, Hz; -1 for none),
    harmonic_count + 1 rows. channel_type: int32[32]. fundamental, frequency_step: Hz.
    found: float32 with 33 entries per row, harmonic_count + 1 rows (new by default).
    Returns Probe.
    """
    c = int32(channel, "channel")
    rows = int32(harmonic_count, "harmonic_count")
    lines = int32(spectrum.size if line_count is None and isinstance(spectrum, np.ndarray) else line_count or 0,
                  "line_count")
    count = max(rows + 1, 0)
    amplitudes = new(FLOAT32, count) if amplitudes is None else amplitudes
    phases = new(INT32, count) if phases is None else phases
    found = new(FLOAT32, 33 * count).reshape(count, 33) if found is None else found
    known = 0 <= c < CHANNELS and rows >= 0
    LIB.AccountProbe(
        rows, c, lines, address(amplitudes, "amplitudes", FLOAT32, count, True),
        address(phases, "phases", INT32, count, True),
        address(expected, "expected", FLOAT32, c + 32 * rows + 1 if known else 0),
        address(found, "found", FLOAT32, c + 33 * rows + 1 if known else 0, True),
        _per_channel(channel_type, "channel_type", INT32), 0, float(fundamental), float(frequency_step),
        address(spectrum, "spectrum", FLOAT64, max(lines, 0)), address(re, "re", FLOAT64, max(lines, 0)),
        address(im, "im", FLOAT64, max(lines, 0)))
    return Probe(amplitudes, phases, found)


SpectrumPlot = namedtuple("SpectrumPlot", "rows decade_steps")
SpectrumPlot.__doc__ = """rows: int32 pixel row per column (plot_height where no line falls);
decade_steps: float64[4], pixels per line in each decade (NaN where not active)."""


def spectrum_plot(spectrum, columns, plot_height, plot_width, axis_divisions, decade_divisions,
                  frequency_step, amplitude_per_pixel, *, last_line=None, rows=None, decade_steps=None):
    """``AccountDataBuildSpectr``: the spectrum on a plot of up to four linear decades
    (up to 10, 100, 1000 and 10000 in the unit of frequency_step).

    spectrum: float64, lines 1 to last_line read (default: its last line);
    rows: int32, `columns` entries; decade_divisions: four division counts;
    axis_divisions of 19, 28, 37 or more activate decades 2, 3, 4.
    A plot_width or plot_height below 1 raises ZelmorError (status 1).
    """
    columns = int32(columns, "columns")
    last = int32(spectrum.size - 1 if last_line is None and isinstance(spectrum, np.ndarray) else last_line or 0,
                 "last_line")
    rows = new(INT32, max(columns, 0)) if rows is None else rows
    steps = new(FLOAT64, 4, np.nan) if decade_steps is None else decade_steps
    d = [int32(v, "decade_divisions") for v in decade_divisions]
    if len(d) != 4:
        raise ValueError("decade_divisions: needs four division counts")
    steps_at = address(steps, "decade_steps", FLOAT64, 4, True)
    status = LIB.AccountDataBuildSpectr(
        columns, address(rows, "rows", INT32, max(columns, 0), True), int32(plot_height, "plot_height"),
        int32(plot_width, "plot_width"), int32(axis_divisions, "axis_divisions"), *d, float(frequency_step), last,
        address(spectrum, "spectrum", FLOAT64, last + 1 if last >= 1 else 0), float(amplitude_per_pixel),
        steps_at, steps_at + 8, steps_at + 16, steps_at + 24)
    if status != 0:
        refuse("AccountDataBuildSpectr", status, {1: "PlotWidth or PlotHeight is below 1"})
    return SpectrumPlot(rows, steps)


def detect_range(lower_limit, upper_limit, lower_override, upper_override, values):
    """``DetectRange``: kept for the host's declaration; returns 0 and changes nothing.
    values: int32, all of its entries offered."""
    return LIB.DetectRange(int32(lower_limit, "lower_limit"), int32(upper_limit, "upper_limit"),
                           int32(lower_override, "lower_override"), int32(upper_override, "upper_override"),
                           int32(values.size if isinstance(values, np.ndarray) else 0, "values"),
                           address(values, "values", INT32, 0))


def fundamental():
    """``Fmin_Account``: the common fundamental of the stored generator settings, Hz
    (0.1 when there is none)."""
    return LIB.Fmin_Account()


def detect_new_signal():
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


def build_signal_model_ch1(samples, period_length=None):
    """``BuildSignalModelCh1``: one period of channel 1 from the stored settings into
    samples[0 : period_length] (float64, output unit; default: the whole array),
    and the settings snapshot. Returns samples."""
    return _build(LIB.BuildSignalModelCh1, samples, period_length)


def build_signal_model_ch2(samples, period_length=None):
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


def revolution_marks(samples, frame_width, channel_on, marker_flags, channel_type, frame_rate, nominal_rate,
                     *, whole_block=True, start_frame=0, end_frame=0, block_length=None, compute_level=True,
                     threshold=0, polarity=1, min_swing=0, dead_zone=0, marks=None, mark_rates=None):
    """``Otmetchick``: revolution marks in the marker channel (type 3 with marker_flags 1)
    and the rotation rates between them, per minute.

    The window is the whole block, or frames start_frame to end_frame (both included,
    the samples array then needs (end_frame + 1) * frame_width entries). With
    compute_level the threshold and polarity come from the window; otherwise the given
    threshold (sample units) and polarity (1: marks rise above it) are used.
    marks: int32, 10000 entries; mark_rates: float64, 9999 entries (new by default).
    Returns Marks.
    """
    width = int32(frame_width, "frame_width")
    whole = flag(whole_block)
    first, last = int32(start_frame, "start_frame"), int32(end_frame, "end_frame")
    if whole:
        n, samples_at = _block(samples, block_length)
    else:
        # Only BlockLength bounds a whole-block window; frames given by number
        # must all lie in the array.
        n = int32(0 if block_length is None else block_length, "block_length")
        need = (last + 1) * width if width > 0 and 0 <= first <= last else 0
        samples_at = address(samples, "samples", FLOAT32, need)
    marks = new(INT32, MARK_CAPACITY) if marks is None else marks
    mark_rates = new(FLOAT64, MARK_CAPACITY - 1) if mark_rates is None else mark_rates
    cells_i = np.array([0, int32(threshold, "threshold"), 0, 0], dtype=np.int32)  # count, threshold, percents
    cells_d = new(FLOAT64, 2)
    pol = np.array([flag(polarity == 1)], dtype=np.uint8)
    i_at, d_at = cells_i.ctypes.data, cells_d.ctypes.data
    status = LIB.Otmetchick(
        whole, address(mark_rates, "mark_rates", FLOAT64, MARK_CAPACITY - 1, True), i_at,
        int32(dead_zone, "dead_zone"), address(marks, "marks", INT32, MARK_CAPACITY, True), pol.ctypes.data,
        i_at + 4, int32(min_swing, "min_swing"), first, last, n, samples_at, flag(compute_level), width,
        _per_channel(channel_on, "channel_on", INT32), d_at, d_at + 8, i_at + 8, i_at + 12,
        _per_channel(marker_flags, "marker_flags", INT32), _per_channel(channel_type, "channel_type", INT32),
        float(frame_rate), float(nominal_rate))
    if status not in (0, 5, 6, 7, 9):
        refuse("Otmetchick", status, _MARK_REFUSALS)
    count = MARK_CAPACITY if status == 5 else int(cells_i[0])
    return Marks(status, count, marks, mark_rates, float(cells_d[0]), float(cells_d[1]), int(cells_i[2]),
                 int(cells_i[3]), int(cells_i[1]), int(pol[0]))
