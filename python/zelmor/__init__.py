"""zelmor: the fifteen routines of Zelmor_Dll on numpy arrays.

Low-level functions, one per export (zelmor.exports, all imported here), check
every array before the call; AcquisitionBlock and Generator are the host's
loops around them; zelmor.settings reads and changes the settings file through
the zelmor command. fft and ifft also take one array and follow numpy's
conventions; fft_in_place is the export itself. See the README for where the
library is looked for: when it cannot be loaded, importing the package raises
LibraryNotFoundError, an ImportError.
"""
from . import settings
from ._checks import ZelmorError
from ._library import LIB as library
from ._library import LibraryNotFoundError
from .acquisition import AcquisitionBlock
from .exports import (ChannelStatistics, ImpellerRates, Marks, Probe, Spectrum, SpectrumPlot,
                      amplitude_spectrum, build_signal_model_ch1, build_signal_model_ch2,
                      channel_statistics, detect_new_signal, detect_range, dll_check, fft, fft_copy,
                      fft_in_place, fundamental, ifft, impeller_rates, plot_trace, probe_harmonics,
                      revolution_marks, spectrum_plot)
from .streams import (Generator, GeneratorError, GeneratorWarning, Rates, Second, StreamCells, prepare_buffers,
                      stream_rates)


def _version():
    # Written at install time from the DLL's version resource; used from the
    # source tree, read from that resource directly.
    try:
        from ._install_paths import VERSION  # type: ignore  # written at install time only
        return VERSION
    except ImportError:
        import os
        import re
        rc = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "library", "version.rc")
        with open(rc, encoding="utf-8") as f:
            return ".".join(re.search(r"^FILEVERSION\s+(\d+),(\d+),(\d+),(\d+)", f.read(), re.M).groups())


__version__ = _version()

__all__ = [
    "settings", "library", "LibraryNotFoundError", "ZelmorError", "AcquisitionBlock", "Generator",
    "GeneratorError", "GeneratorWarning", "Rates", "Second", "StreamCells", "prepare_buffers", "stream_rates", "ChannelStatistics",
    "ImpellerRates", "Marks", "Probe", "Spectrum", "SpectrumPlot", "amplitude_spectrum", "build_signal_model_ch1",
    "build_signal_model_ch2", "channel_statistics", "detect_new_signal", "detect_range", "dll_check", "fft",
    "fft_copy", "fft_in_place", "fundamental", "ifft", "impeller_rates", "plot_trace", "probe_harmonics",
    "revolution_marks", "spectrum_plot",
]
