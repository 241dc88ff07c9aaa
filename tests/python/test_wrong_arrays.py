"""Every array parameter of every export, given wrong: of another type, one entry
short of the extent the export reads or writes, not contiguous, or read-only
where the library writes. Each must raise ValueError naming the parameter before
the library is called; the valid call leaves every guard cell past the extents
as it was."""
import numpy as np
import pytest

import zelmor

GUARD = 4
SENTINEL = {np.float32: np.float32(-7.25), np.float64: -7.25, np.int32: -7, np.uint8: 0xA5}
OTHER_TYPE = {np.float32: np.float64, np.float64: np.float32, np.int32: np.int64, np.uint8: np.int32}


class Arrays:
    """Makes each named array at its extent, plus guard cells, or makes the one
    under test wrong in one way."""

    def __init__(self, target=None, wrong=None):
        self.target, self.wrong, self.made = target, wrong, {}

    def __call__(self, name, dtype, extent, fill=0, written=False):
        if name == self.target:
            return self._wrong(dtype, extent, fill)
        a = np.full(extent + GUARD, SENTINEL[dtype], dtype=dtype)
        a[:extent] = fill
        self.made[name] = (a, extent, written)
        return a

    def _wrong(self, dtype, extent, fill):
        a = np.full(extent, 0, dtype=dtype)
        a[:] = fill
        if self.wrong == "type":
            return a.astype(OTHER_TYPE[dtype])
        if self.wrong == "short":
            return a[:-1].copy()
        if self.wrong == "strided":
            spread = np.zeros((extent + 1, 2), dtype=dtype)  # one more: a single entry is contiguous
            spread[:extent, 0] = a
            return spread[:, 0]
        a.setflags(write=False)
        return a

    def guards_unchanged(self):
        for name, (a, extent, written) in self.made.items():
            if written:
                assert np.array_equal(a[extent:], np.full(GUARD, SENTINEL[a.dtype.type])), name


ON = np.array([1, 1] + [0] * 30, dtype=np.int32)
MARKER_TYPE = np.array([5, 3] + [5] * 30, dtype=np.int32)
IMPELLER_TYPE = np.array([5, 12] + [5] * 30, dtype=np.int32)
BLOCK = np.tile([0.0, 1000.0, 0.0, 0.0], 16).astype(np.float32)  # 32 frames of 2 channels
OUT8 = ("first", "last", "max", "peak", "min", "dc_offset", "mean", "rms")


def statistics(a):
    out = [a("out." + f, np.float32, 32, written=True) for f in OUT8] + [a("out.overload", np.uint8, 1, written=True)]
    return zelmor.channel_statistics(
        1, a("samples", np.float32, 64, BLOCK), 2, a("channel_on", np.int32, 32, ON), a("channel_type", np.int32, 32, 5),
        a("channel_range", np.int32, 32), a("calib_scale", np.float32, 32, 1), a("calib_offset", np.float32, 32),
        block_length=64, out=out)


def trace(a):
    return zelmor.plot_trace(
        1, a("samples", np.float32, 64, BLOCK), 2, a("channel_on", np.int32, 32, ON), a("channel_type", np.int32, 32, 5),
        a("dc_offset", np.float32, 32), a("calib_offset", np.float32, 32), a("calib_scale", np.float32, 32, 1), 10, 100,
        0.1, block_length=64, trace=a("trace", np.int32, 20, written=True),
        frame_count=a("frame_count", np.int32, 1, written=True))


def impeller(a):
    return zelmor.impeller_rates(
        a("channel_on", np.int32, 32, ON), a("flags_a", np.int32, 32, 1), a("flags_b", np.int32, 32, 1),
        a("channel_type", np.int32, 32, IMPELLER_TYPE), a("slope", np.float32, 32, 1), a("intercept", np.float32, 32),
        1000.0, a("samples", np.float32, 64, BLOCK), 2, block_length=64,
        given_frequency=a("given_frequency", np.float32, 32, 25),
        out=(a("out.crossing_count", np.int32, 32, written=True), a("out.pulse_rate", np.float32, 32, written=True),
             a("out.value", np.float32, 32, written=True)))


def fft(a):
    # re's own length is the point count (views end before the guards); a short
    # im is the mismatch to catch.
    re, im = a("re", np.float64, 16, written=True), a("im", np.float64, 16, written=True)
    return zelmor.fft(re[:16] if re.size == 16 + GUARD else re, im[:16] if im.size == 16 + GUARD else im)


def spectrum(a):
    return zelmor.amplitude_spectrum(
        a("re", np.float64, 8, 1), a("im", np.float64, 8), point_count=16, sample_count=16,
        out=a("out", np.float64, 8, written=True))


def probe(a):
    # Channel 2, two rows: expected reaches element 2 + 32 * 2, found 2 + 33 * 2.
    return zelmor.probe_harmonics(
        2, 2, a("spectrum", np.float64, 40, 2), a("re", np.float64, 40, 1), a("im", np.float64, 40),
        a("expected", np.float32, 67, 20), a("channel_type", np.int32, 32, 5), 10.0, 1.0, line_count=40,
        amplitudes=a("amplitudes", np.float32, 3, written=True), phases=a("phases", np.int32, 3, written=True),
        found=a("found", np.float32, 69, written=True))


def plot(a):
    return zelmor.spectrum_plot(
        a("spectrum", np.float64, 101, 1), 60, 50, 60, 37, (9, 9, 9, 9), 1.0, 0.1, last_line=100,
        rows=a("rows", np.int32, 60, written=True), decade_steps=a("decade_steps", np.float64, 4, written=True))


def detect_range(a):
    return zelmor.detect_range(0, 10, 0, 10, a("values", np.int32, 0))


def build1(a):
    return zelmor.build_signal_model_ch1(a("samples", np.float64, 100, written=True), 100)


def build2(a):
    return zelmor.build_signal_model_ch2(a("samples", np.float64, 100, written=True), 100)


def marks(a):
    return zelmor.revolution_marks(
        a("samples", np.float32, 64, BLOCK), 2, a("channel_on", np.int32, 32, ON), a("marker_flags", np.int32, 32, 1),
        a("channel_type", np.int32, 32, MARKER_TYPE), 100.0, 3000.0, block_length=64,
        marks=a("marks", np.int32, 10000, written=True), mark_rates=a("mark_rates", np.float64, 9999, written=True))


def marks_by_frame(a):
    # Frames 3 to 20 of a block of two channels: 42 samples.
    return zelmor.revolution_marks(
        a("samples", np.float32, 42, BLOCK[:42]), 2, ON, np.ones(32, np.int32), MARKER_TYPE, 100.0, 3000.0,
        whole_block=False, start_frame=3, end_frame=20)


def streams(a):
    # The demo settings: 51200 samples per second, 1024 per period, immediate rebuilds.
    cells = zelmor.StreamCells()
    cells.request[:] = 1
    return zelmor.prepare_buffers(
        cells, a("ch1_out", np.float64, 51200, written=True), a("ch2_out", np.float64, 51200, written=True),
        a("aux_out", np.int32, 51200, written=True), a("ch1_period", np.float64, 1024, written=True),
        a("ch2_period", np.float64, 1024, written=True), a("aux_table", np.float64, 3, 1.5),
        a("ch1_saved", np.float64, 0, written=True), a("ch2_saved", np.float64, 0, written=True))


def streams_ramp(a):
    # A ramp rebuild doubles the period up to the fade span: 16384 samples, saved too.
    cells = zelmor.StreamCells()
    cells.request[:] = 1
    return zelmor.prepare_buffers(
        cells, np.zeros(51200), np.zeros(51200), np.zeros(51200, np.int32),
        a("ch1_period", np.float64, 16384, written=True), a("ch2_period", np.float64, 16384, written=True),
        np.zeros(1), a("ch1_saved", np.float64, 16384, written=True), a("ch2_saved", np.float64, 16384, written=True),
        ramp=True)


# export: (call, the arrays it reads, the arrays the library writes)
CALLS = {
    "Account_Signal_Values": (statistics, ["samples", "channel_on", "channel_type", "channel_range", "calib_scale",
                                           "calib_offset"], [*("out." + f for f in OUT8), "out.overload"]),
    "Signal_Build_Account": (trace, ["samples", "channel_on", "channel_type", "dc_offset", "calib_offset",
                                     "calib_scale"], ["trace", "frame_count"]),
    "Vertuschka": (impeller, ["channel_on", "flags_a", "flags_b", "channel_type", "slope", "intercept", "samples",
                              "given_frequency"], ["out.crossing_count", "out.pulse_rate", "out.value"]),
    "FFT": (fft, [], ["re", "im"]),
    "AccountSpectr": (spectrum, ["re", "im"], ["out"]),
    "AccountProbe": (probe, ["spectrum", "re", "im", "expected", "channel_type"], ["amplitudes", "phases", "found"]),
    "AccountDataBuildSpectr": (plot, ["spectrum"], ["rows", "decade_steps"]),
    "DetectRange": (detect_range, ["values"], []),
    "BuildSignalModelCh1": (build1, [], ["samples"]),
    "BuildSignalModelCh2": (build2, [], ["samples"]),
    "Otmetchick": (marks, ["samples", "channel_on", "marker_flags", "channel_type"], ["marks", "mark_rates"]),
    "Otmetchick by frame": (marks_by_frame, ["samples"], []),
    "PrepareBuffers": (streams, ["aux_table"], ["ch1_out", "ch2_out", "aux_out", "ch1_period", "ch2_period"]),
    "PrepareBuffers ramp": (streams_ramp, [], ["ch1_period", "ch2_period", "ch1_saved", "ch2_saved"]),
}

# Arrays of which no entry is read: only their type is checked.
NOTHING_READ = {("DetectRange", "values")}
# Arrays whose length is the extent: a shorter re is a shorter transform (im is
# then the array of the wrong length), a shorter table a shorter cycle.
LENGTH_SETS_EXTENT = {("FFT", "re"), ("PrepareBuffers", "aux_table")}


def cases():
    for export, (call, reads, writes) in CALLS.items():
        for name in reads + writes:
            for wrong in ("type", "short", "strided", "readonly"):
                if wrong == "readonly" and name not in writes:
                    continue
                if wrong == "short" and (export, name) in NOTHING_READ | LENGTH_SETS_EXTENT:
                    continue
                if wrong == "strided" and (export, name) in NOTHING_READ:
                    continue
                yield pytest.param(call, name, wrong, id=f"{export}-{name}-{wrong}")


@pytest.mark.parametrize("call, name, wrong", list(cases()))
def test_wrong_array_raises_naming_the_parameter(settings_file, call, name, wrong):
    with pytest.raises(ValueError, match=f"^{name.replace('.', '[.]')}: "):
        call(Arrays(target=name, wrong=wrong))


@pytest.mark.parametrize("export", list(CALLS))
def test_arrays_at_their_extents_pass_and_guards_stay(settings_file, export):
    arrays = Arrays()
    CALLS[export][0](arrays)
    arrays.guards_unchanged()


def test_refusals_raise_with_code_and_meaning():
    a = Arrays()
    with pytest.raises(zelmor.ZelmorError) as e:
        zelmor.channel_statistics(3, a("samples", np.float32, 64, BLOCK), 2, ON, np.zeros(32, np.int32),
                                  np.zeros(32, np.int32), np.ones(32, np.float32), np.zeros(32, np.float32))
    assert (e.value.export, e.value.code, e.value.meaning) == ("Account_Signal_Values", 2, "the channel is not acquired")
    with pytest.raises(zelmor.ZelmorError) as e:
        zelmor.revolution_marks(BLOCK, 2, ON, np.ones(32, np.int32), np.full(32, 3, np.int32), 100.0, 3000.0)
    assert e.value.code == 3
    with pytest.raises(ValueError, match="^channel: "):
        zelmor.channel_statistics(2**32, BLOCK, 2, ON, ON, ON, np.ones(32, np.float32), np.ones(32, np.float32))
