"""An acquired block as the host holds it: interleaved float32 samples and the
32-element per-channel arrays, built from a frames x channels array."""
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike

from . import exports
from ._checks import CHANNELS


# One value for every column or one per column; None for the default.
PerColumn = Union[None, float, Sequence[float], np.ndarray]


def _per_channel(values, channels, dtype, default):
    array = np.full(CHANNELS, default, dtype=dtype)
    if values is not None:
        v = np.broadcast_to(np.asarray(values, dtype=dtype), (len(channels),))
        array[list(channels)] = v
    return array


class AcquisitionBlock:
    """A block of acquired samples with its per-channel arrays.

    data: frames x k array in sample units; channels: the channel numbers (0 to 31,
    increasing) of its k columns, 0 to k - 1 by default. types, ranges, calib_scale
    (sample units per physical unit), calib_offset (sample units): one value for all
    columns or one per column; defaults 5 (ordinary), 0 (limit 10000), 1 and 0.
    frame_rate: frames per second (spectra, marks and impeller rates use it).

    The per-channel arrays (channel_on, channel_type, channel_range, calib_scale,
    calib_offset, dc_offset) are the host's 32-element arrays; statistics() writes
    dc_offset, which trace() then removes, as the host chains the two.
    """

    def __init__(self, data: ArrayLike, channels: Optional[Sequence[int]] = None, *, types: PerColumn = None,
                 ranges: PerColumn = None, calib_scale: PerColumn = None, calib_offset: PerColumn = None,
                 frame_rate: float = 1.0) -> None:
        data = np.asarray(data)
        if data.ndim != 2 or data.shape[1] < 1:
            raise ValueError("data: needs a frames x channels array")
        channels = list(range(data.shape[1])) if channels is None else [int(c) for c in channels]
        if len(channels) != data.shape[1] or channels != sorted(set(channels)) or not all(
                0 <= c < CHANNELS for c in channels):
            raise ValueError("channels: needs one increasing channel number 0 to 31 per column")
        self.channels = channels
        self.samples = np.ascontiguousarray(data, dtype=np.float32).reshape(-1)
        self.frame_width = len(channels)
        self.frames = data.shape[0]
        self.frame_rate = float(frame_rate)
        self.channel_on = _per_channel(1, channels, np.int32, 0)
        self.channel_type = _per_channel(types, channels, np.int32, 5)
        self.channel_range = _per_channel(ranges, channels, np.int32, 0)
        self.calib_scale = _per_channel(calib_scale, channels, np.float32, 1.0)
        self.calib_offset = _per_channel(calib_offset, channels, np.float32, 0.0)
        self.dc_offset = np.zeros(CHANNELS, dtype=np.float32)

    def column(self, channel: int) -> np.ndarray:
        """The channel's samples, frame by frame (a strided view)."""
        return self.samples[self.channels.index(channel)::self.frame_width]

    def statistics(self, channel: int, *, remove_dc: bool = True, start_percent: float = 0.0,
                   end_percent: float = 100.0, ring_start: Optional[int] = None) -> exports.ChannelStatistics:
        """Account_Signal_Values on this block; also keeps the channel's DC offset."""
        out: List[np.ndarray] = [self.dc_offset if f == "dc_offset" else np.zeros(CHANNELS, np.float32)
                                 for f in exports.ChannelStatistics._fields[:8]]
        out.append(np.zeros(1, np.uint8))
        return exports.channel_statistics(
            channel, self.samples, self.frame_width, self.channel_on, self.channel_type, self.channel_range,
            self.calib_scale, self.calib_offset, remove_dc=remove_dc, ring_mode=ring_start is not None,
            ring_start=ring_start or 0, start_percent=start_percent, end_percent=end_percent, out=out)

    def statistics_table(self, *, remove_dc: bool = True, start_percent: float = 0.0, end_percent: float = 100.0,
                         ring_start: Optional[int] = None) -> Dict[str, np.ndarray]:
        """Account_Signal_Values for every channel of the block, as one mapping of
        column name to an array over the block's channels, in their order: "channel"
        (int32 numbers), the eight ChannelStatistics values (float32, physical unit)
        and "overload" (bool). ``pandas.DataFrame(table)`` takes it as it is, one row
        per channel. Keeps each channel's DC offset, as statistics() does."""
        found = [self.statistics(c, remove_dc=remove_dc, start_percent=start_percent, end_percent=end_percent,
                                 ring_start=ring_start) for c in self.channels]
        table = {"channel": np.array(self.channels, dtype=np.int32)}
        for field in exports.ChannelStatistics._fields[:8]:
            table[field] = np.array([getattr(s, field)[c] for s, c in zip(found, self.channels)], dtype=np.float32)
        table["overload"] = np.array([s.overload[0] == 1 for s in found], dtype=bool)
        return table

    def trace(self, channel: int, columns: int, zero_line: int, pixels_per_unit: float, *,
              start_percent: float = 0.0, end_percent: float = 100.0,
              ring_start: Optional[int] = None) -> Tuple[int, np.ndarray]:
        """Signal_Build_Account: (frames, columns x 2 pixel rows), the channel's DC offset removed."""
        return exports.plot_trace(
            channel, self.samples, self.frame_width, self.channel_on, self.channel_type, self.dc_offset,
            self.calib_offset, self.calib_scale, columns, zero_line, pixels_per_unit,
            ring_mode=ring_start is not None, ring_start=ring_start or 0, start_percent=start_percent,
            end_percent=end_percent)

    def spectrum(self, channel: int,
                 points: Optional[int] = None) -> Tuple[exports.Spectrum, np.ndarray, np.ndarray]:
        """FFT of the channel's first `points` frames (default: the largest power of two
        that fits) and AccountSpectr, amplitudes in the physical unit (sample units for
        type 12). Returns (Spectrum, re, im); lines are frame_rate / points Hz apart."""
        points = points or 1 << (self.frames.bit_length() - 1)
        re = np.array(self.column(channel)[:points], dtype=np.float64)
        if re.size < points:
            raise ValueError(f"points: the block holds {self.frames} frames, fewer than {points}")
        im = np.zeros(points)
        exports.fft_in_place(re, im)
        type_code = int(self.channel_type[channel])
        divisor = 1.0 if type_code == 12 else float(self.calib_scale[channel])
        spectrum = exports.amplitude_spectrum(re, im, divisor=divisor, type_code=type_code,
                                              frequency_step=self.frame_rate / points)
        return spectrum, re, im

    def revolution_marks(self, nominal_rate: float, **options: Any) -> exports.Marks:
        """Otmetchick on this block: the type 3 channel is the marker (see exports.revolution_marks)."""
        flags = (self.channel_type == 3).astype(np.int32)
        return exports.revolution_marks(self.samples, self.frame_width, self.channel_on, flags, self.channel_type,
                                        self.frame_rate, nominal_rate, **options)

    def impeller_rates(self, slope: PerColumn = 1.0, intercept: PerColumn = 0.0,
                       **options: Any) -> exports.ImpellerRates:
        """Vertuschka on this block: every type 12 channel (see exports.impeller_rates)."""
        flags = (self.channel_type == 12).astype(np.int32)
        return exports.impeller_rates(
            self.channel_on, flags, flags, self.channel_type,
            _per_channel(slope, self.channels, np.float32, 0.0),
            _per_channel(intercept, self.channels, np.float32, 0.0),
            self.frame_rate, self.samples, self.frame_width, **options)
