"""AcquisitionBlock: a frames x channels array with its per-channel arrays,
chained as the host chains the exports."""
import numpy as np
import pytest

import zelmor


def test_statistics_follow_numpy_and_the_trace_removes_the_kept_dc_offset():
    frames = 1000
    wave = 100 * np.sin(2 * np.pi * np.arange(frames) / 100) + 5
    block = zelmor.AcquisitionBlock(np.column_stack([wave, np.full(frames, 7.0)]), channels=[2, 9],
                                    calib_scale=[2.0, 1.0], ranges=[5, 0])
    assert block.channel_on.tolist() == [1 if c in (2, 9) else 0 for c in range(32)]
    s = block.statistics(2)
    x = wave.astype(np.float32)
    dc = np.float32(x.mean())
    assert s.dc_offset[2] == pytest.approx(dc, rel=1e-5) and block.dc_offset[2] == s.dc_offset[2]
    assert s.max[2] == pytest.approx((x.max() - dc) / 2, rel=1e-6)
    assert s.rms[2] == pytest.approx((np.sqrt(np.mean(x.astype(np.float64) ** 2)) - dc) / 2, rel=1e-5)
    assert s.mean[2] == 0.0 and s.overload[0] == 0  # a peak of 105 is within range 5's 200

    block.statistics(9)
    frames_seen, rows = block.trace(9, 50, zero_line=40, pixels_per_unit=1.0)
    assert frames_seen == frames and rows.shape == (50, 2) and np.all(rows == 40)


def test_impeller_square_wave_counts_nine_periods_at_1500_per_minute():
    square = np.tile(np.repeat([0.0, 1000.0], 20), 10)  # period 40 frames, rising at 20, 60, ...
    block = zelmor.AcquisitionBlock(np.column_stack([np.zeros(400), square]), types=[5, 12], frame_rate=1000.0)
    r = block.impeller_rates(slope=0.2, intercept=0.05)
    assert (r.status, r.crossing_count[1], r.pulse_rate[1]) == (0, 9, 1500.0)
    assert r.value[1] == pytest.approx(1500 / 60 * 0.2 + 0.05)


def test_revolution_marks_give_first_and_last_rates():
    marker = np.zeros(30)
    marker[[10, 14, 19]] = 1000.0
    block = zelmor.AcquisitionBlock(marker[:, None], channels=[4], types=3, frame_rate=10.0)
    m = block.revolution_marks(150.0)
    assert (m.status, m.mark_count, m.marks[:3].tolist()) == (0, 3, [10, 14, 19])
    assert (m.first_rate, m.last_rate, m.first_percent, m.last_percent) == (150.0, 120.0, 100, 80)
    assert m.mark_rates[:2].tolist() == [150.0, 120.0] and (m.threshold, m.polarity) == (500, 1)


def test_spectrum_of_a_column_reads_the_tone_in_the_physical_unit():
    frames, rate = 2048, 1024.0
    tone = 3000 * np.sin(2 * np.pi * 64 * np.arange(frames) / rate)
    block = zelmor.AcquisitionBlock(tone[:, None], calib_scale=1000.0, frame_rate=rate)
    s, re, im = block.spectrum(0)
    assert s.peak_frequency == 64.0 and s.max_amplitude == pytest.approx(3.0, rel=1e-7) and re.size == 2048  # float32 samples
