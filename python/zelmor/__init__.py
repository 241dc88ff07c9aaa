"""zelmor: the fifteen routines of Zelmor_Dll on numpy arrays.

Low-level functions, one per export (zelmor.exports, all imported here), check
every array before the call; AcquisitionBlock and Generator are the host's
loops around them; zelmor.settings reads and changes the settings file through
the zelmor command. See the README for where the library is looked for.
"""
from . import settings
from ._checks import ZelmorError
from ._library import LIB as library
from .acquisition import AcquisitionBlock
from .exports import (ChannelStatistics, ImpellerRates, Marks, Probe, Spectrum, SpectrumPlot,
                      amplitude_spectrum, build_signal_model_ch1, build_signal_model_ch2,
                      channel_statistics, detect_new_signal, detect_range, dll_check, fft, fft_copy,
                      fundamental, ifft, impeller_rates, plot_trace, probe_harmonics, revolution_marks,
                      spectrum_plot)
from .streams import Generator, GeneratorError, GeneratorWarning, Rates, Second, StreamCells, prepare_buffers, stream_rates

__version__ = "1.0.0.1"

__all__ = [
    "settings", "library", "ZelmorError", "AcquisitionBlock", "Generator", "GeneratorError", "GeneratorWarning", "Rates", "Second",
    "StreamCells", "prepare_buffers", "stream_rates", "ChannelStatistics", "ImpellerRates", "Marks", "Probe",
    "Spectrum", "SpectrumPlot", "amplitude_spectrum", "build_signal_model_ch1", "build_signal_model_ch2",
    "channel_statistics", "detect_new_signal", "detect_range", "dll_check", "fft", "fft_copy", "fundamental",
    "ifft", "impeller_rates", "plot_trace", "probe_harmonics", "revolution_marks", "spectrum_plot",
]
