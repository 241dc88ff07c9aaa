"""The conveniences against numpy: fft and ifft of one array, row by row along the last axis; the amplitude
spectrum's scale as its docstring states it; a block's statistics as one table."""
import numpy as np
import pytest

import zelmor
from conftest import PI_BOUND


def relative_error(got, want):
    return np.max(np.abs(got - want)) / np.max(np.abs(want))


def export_transform(x, direction):
    """The export on a copy of x, as a complex array."""
    re, im = np.array(x.real, dtype=np.float64), np.array(np.imag(x), dtype=np.float64)
    zelmor.fft_in_place(re, im, direction)
    return re + 1j * im


@pytest.mark.parametrize("n", [1, 2, 8, 1024, 65536])
@pytest.mark.parametrize("kind", ["complex", "real"])
def test_fft_and_ifft_of_one_array_are_numpys(n, kind):
    rng = np.random.default_rng(n)
    x = rng.uniform(-1, 1, n) + (1j * rng.uniform(-1, 1, n) if kind == "complex" else 0)
    kept = x.copy()
    X = zelmor.fft(x)
    assert X.dtype == np.complex128 and X.shape == (n,) and np.array_equal(x, kept)
    assert relative_error(X, np.fft.fft(x)) <= PI_BOUND  # the sign: exp(-2 pi i nk/N), no scaling
    assert np.array_equal(X, export_transform(x, 1))  # and exactly the export's result

    back = zelmor.ifft(X)
    assert relative_error(zelmor.ifft(np.fft.fft(x)), x) <= PI_BOUND  # exp(+2 pi i nk/N) and 1/N
    assert relative_error(back, np.fft.ifft(X)) <= PI_BOUND
    assert np.array_equal(back, export_transform(X, -1) / n)  # N is a power of two: the division is exact
    assert relative_error(back, x) <= 1e-11  # the same twiddles there and back: rounding only


def test_arrays_of_rows_are_transformed_along_the_last_axis():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(3, 2, 16)) + 1j * rng.normal(size=(3, 2, 16))
    x[1, 0] = 0.0
    x[1, 0, 0] = 1.0  # an impulse: that row alone transforms to ones
    X = zelmor.fft(x)
    assert X.shape == x.shape and np.array_equal(X[1, 0], np.ones(16))
    for row in np.ndindex(3, 2):
        assert np.array_equal(X[row], zelmor.fft(x[row]))
    assert relative_error(X, np.fft.fft(x)) <= PI_BOUND
    assert relative_error(zelmor.ifft(X), x) <= 1e-11
    columns = np.asfortranarray(x.real)  # no row contiguous: each is copied out
    assert np.array_equal(zelmor.fft(columns), zelmor.fft(np.ascontiguousarray(columns)))
    assert np.array_equal(zelmor.fft_copy(x, inverse=True), 16 * zelmor.ifft(x))


# (type code, the scale's factor on 2/N)
SCALES = [(5, 1.0), (2, 1.0), (0, 2.0), (1, 2.0), (14, 0.707)]


@pytest.mark.parametrize("type_code, factor", SCALES)
def test_amplitude_spectrum_is_twice_the_rfft_over_n_as_its_docstring_says(type_code, factor):
    n, divisor = 1024, 4.0
    x = np.random.default_rng(type_code).normal(size=n)  # every line carries something
    re, im = x.copy(), np.zeros(n)
    zelmor.fft_in_place(re, im)
    s = zelmor.amplitude_spectrum(re, im, type_code=type_code, divisor=divisor)
    want = factor * 2 * np.abs(np.fft.rfft(x)) / n / divisor
    assert s.amplitudes.size == n // 2 and s.amplitudes[0] == 0.0
    assert relative_error(s.amplitudes[1:], want[1:n // 2]) <= PI_BOUND
    assert s.max_amplitude == s.amplitudes.max() and s.dc_level == pytest.approx(x.sum() / n, abs=1e-12)


@pytest.mark.parametrize("point_count, sample_count", [(1024, 1500), (1024, 1000), (1024, 1024)])
def test_amplitude_spectrum_scale_of_fewer_or_more_samples(point_count, sample_count):
    x = np.random.default_rng(sample_count).normal(size=point_count)
    re, im = x.copy(), np.zeros(point_count)
    zelmor.fft_in_place(re, im)
    s = zelmor.amplitude_spectrum(re, im, sample_count=sample_count)
    h = min(point_count, sample_count) // 2
    scale = (sample_count // h) / sample_count  # the integer quotient, as the docstring says
    want = scale * np.abs(np.fft.fft(x))[1:h]
    assert relative_error(s.amplitudes[1:h], want) <= PI_BOUND
    assert s.dc_level == pytest.approx(x.sum() / sample_count, abs=1e-12)


def statistics_block():
    frames = 1000
    wave = 100 * np.sin(2 * np.pi * np.arange(frames) / 100) + 5
    data = np.column_stack([wave, np.full(frames, 7.0), np.tile([300.0, -300.0], frames // 2)])
    return zelmor.AcquisitionBlock(data, channels=[2, 9, 20], calib_scale=[2.0, 1.0, 1.0], ranges=[5, 0, 5])


def test_statistics_table_holds_each_channels_statistics_in_block_order():
    table = statistics_block().statistics_table()
    assert list(table) == ["channel", *zelmor.ChannelStatistics._fields]
    assert table["channel"].tolist() == [2, 9, 20]
    assert all(v.shape == (3,) for v in table.values())
    for i, c in enumerate([2, 9, 20]):
        s = statistics_block().statistics(c)
        for field in zelmor.ChannelStatistics._fields[:8]:
            assert table[field][i] == getattr(s, field)[c], (c, field)
        assert table["overload"][i] == (s.overload[0] == 1)
    assert table["overload"].tolist() == [False, False, True]  # 300 is past range 5's 200
    assert table["dc_offset"][1] == 7.0 and table["max"][1] == 0.0


def test_statistics_table_is_a_dataframe_as_it_is():
    pandas = pytest.importorskip("pandas")
    block = statistics_block()
    frame = pandas.DataFrame(block.statistics_table()).set_index("channel")
    assert frame.shape == (3, 9) and frame.index.tolist() == [2, 9, 20]
    assert frame.loc[9, "dc_offset"] == 7.0 and bool(frame.loc[20, "overload"])
    assert frame.loc[2, "dc_offset"] == block.dc_offset[2]  # kept, as statistics() keeps it
