"""FFT, amplitude spectrum, harmonic probe and decade plot: numpy as the outside reference, and the layouts of their host arrays."""
import numpy as np
import pytest

import zelmor
from conftest import PI_BOUND


def relative_error(got, want):
    return np.max(np.abs(got - want)) / np.max(np.abs(want))


@pytest.mark.parametrize("n", [1, 2, 8, 1024, 4096, 65536])
def test_fft_against_numpy_forward_inverse_and_round_trip(n):
    rng = np.random.default_rng(n)
    x = rng.uniform(-1, 1, n) + 1j * rng.uniform(-1, 1, n)
    re, im = x.real.copy(), x.imag.copy()
    assert zelmor.fft(re, im) == (re, im)
    forward = re + 1j * im
    assert relative_error(forward, np.fft.fft(x)) <= PI_BOUND

    zelmor.ifft(re, im)
    assert relative_error(re + 1j * im, n * x) <= 1e-11  # the same twiddles back: rounding only

    re2, im2 = x.real.copy(), x.imag.copy()
    zelmor.fft(re2, im2, -1)
    assert relative_error(re2 + 1j * im2, n * np.fft.ifft(x)) <= PI_BOUND
    assert np.array_equal(zelmor.fft_copy(x), forward)  # and x itself is untouched
    assert np.array_equal(x, x.real + 1j * x.imag)


@pytest.mark.parametrize("n", [0, 3, 6, 1000])
def test_fft_refuses_counts_that_are_not_powers_of_two_and_changes_nothing(n):
    re, im = np.arange(n, dtype=np.float64), np.ones(n)
    with pytest.raises(zelmor.ZelmorError) as e:
        zelmor.fft(re, im)
    assert e.value.code == -1 and "power of two" in e.value.meaning
    assert np.array_equal(re, np.arange(n)) and np.array_equal(im, np.ones(n))


# (line: amplitude of each tone, type code, factor on numpy's 2|X|/N, phase
# of the strongest tone in degrees and its whole-degree phase from the library)
SPECTRUM_CASES = [
    ({5: 3.0, 40: 0.5}, 5, 1.0, 30.5, 31),
    ({5: 3.0, 40: 0.5}, 0, 2.0, 200.25, 200),
    ({100: 1.0, 101: 2.5}, 14, 0.707, 90.5, 90),
]


@pytest.mark.parametrize("tones, type_code, factor, degrees, phase", SPECTRUM_CASES)
def test_amplitude_spectrum_of_on_line_tones_matches_numpy(tones, type_code, factor, degrees, phase):
    n, step = 1024, 0.5
    t = np.arange(n)
    x = sum(a * np.sin(2 * np.pi * k * t / n + np.radians(degrees)) for k, a in tones.items())
    re, im = x.copy(), np.zeros(n)
    zelmor.fft(re, im)
    s = zelmor.amplitude_spectrum(re, im, type_code=type_code, frequency_step=step)
    want = factor * 2 * np.abs(np.fft.fft(x))[: n // 2] / n
    assert s.amplitudes.size == n // 2 and s.amplitudes[0] == 0.0
    assert np.max(np.abs(s.amplitudes[1:] - want[1:])) <= PI_BOUND * max(tones.values())
    strongest = max(tones, key=tones.get)
    assert s.peak_frequency == strongest * step
    assert s.max_amplitude == pytest.approx(factor * tones[strongest], rel=1e-9)
    assert s.peak_phase == phase


def test_line_phase_of_a_cosine_is_90_degrees():
    n = 256
    x = 2.0 * np.cos(2 * np.pi * 8 * np.arange(n) / n)
    re, im = x.copy(), np.zeros(n)
    zelmor.fft(re, im)
    s = zelmor.amplitude_spectrum(re, im)
    assert (s.peak_frequency, s.peak_phase) == (8.0, 90)


def test_probe_reads_rows_of_32_and_writes_rows_of_33_at_the_channel():
    n, c = 1024, 3
    t = np.arange(n)
    x = 3 * np.sin(2 * np.pi * 50 * t / n + np.radians(30.5)) + 2 * np.sin(2 * np.pi * 150 * t / n + np.radians(45.5))
    re, im = x.copy(), np.zeros(n)
    zelmor.fft(re, im)
    s = zelmor.amplitude_spectrum(re, im)
    expected = np.full((3, 32), 7.0, dtype=np.float32)
    expected[:, c] = [50, 150, -1]  # row 2 holds no harmonic
    found = np.full((3, 33), np.nan, dtype=np.float32)
    types = np.full(32, 5, dtype=np.int32)
    p = zelmor.probe_harmonics(c, 2, s.amplitudes, re, im, expected, types, 50.0, 1.0, found=found)
    assert p.amplitudes.tolist() == pytest.approx([3.0, 2.0, 0.0], rel=1e-6)
    assert p.phases.tolist() == [31, 46, 0]
    assert found[:, c].tolist() == [50.0, 150.0, -1.0]  # a row without a search keeps its seed
    assert np.isnan(np.delete(found, c, axis=1)).all()  # no other channel's entry touched


def test_decade_plot_places_lines_and_writes_every_active_step():
    # 400 x 200 pixels, 37 divisions, 9 per decade: lines 1 to 4999 over four decades.
    p = zelmor.spectrum_plot(np.zeros(5001), 400, 200, 400, 37, (9, 9, 9, 9), 1.0, 1.0)
    w = 9 * 400 / 37
    assert p.decade_steps.tolist() == pytest.approx([(w + 1) / 10, 40 / 37, 4 / 37, 9 / 370])
    reached = np.flatnonzero(p.rows == 199)
    assert reached[:11].tolist() == [9, 19, 29, 39, 49, 58, 68, 78, 88, 98, 99]
    assert 292 in reached and reached[-1] == 390 and set(np.unique(p.rows)) == {199, 200}
    steps = zelmor.spectrum_plot(np.zeros(5001), 400, 200, 400, 18, (9, 9, 9, 9), 1.0, 1.0).decade_steps
    assert np.isnan(steps[1:]).all()  # only decade 1 is active below 19 divisions
