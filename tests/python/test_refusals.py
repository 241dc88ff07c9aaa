"""Calls the package refuses before the library runs (arrays sharing memory where it writes, flags and directions
it does not define, n-D transforms, None, scalars out of range or of the wrong kind), the refusals surviving a trip
through worker processes, the error of a missing library, and the version held in one value."""
import concurrent.futures
import multiprocessing
import os
import pickle
import re
import shutil
import subprocess
import sys
import zipfile

import numpy as np
import pytest

import zelmor
from conftest import SOURCE_DIR
from zelmor import _library

ON = np.array([1, 1] + [0] * 30, dtype=np.int32)
TYPES = np.full(32, 5, dtype=np.int32)
IMPELLER_TYPES = np.array([5, 12] + [5] * 30, dtype=np.int32)
MARKER_TYPES = np.array([5, 3] + [5] * 30, dtype=np.int32)
BLOCK = np.tile([0.0, 1000.0, 0.0, 0.0], 16).astype(np.float32)  # 32 frames of 2 channels


def f32(fill=0.0):
    return np.full(32, fill, dtype=np.float32)


def statistics(**change):
    args = dict(channel=1, samples=BLOCK.copy(), frame_width=2, channel_on=ON, channel_type=TYPES,
                channel_range=np.zeros(32, np.int32), calib_scale=f32(1), calib_offset=f32())
    return zelmor.channel_statistics(**{**args, **change})


def statistics_out(**change):
    """The nine output arrays, separate, with some replaced."""
    out = {"out." + f: f32() for f in zelmor.ChannelStatistics._fields[:8]}
    out["out.overload"] = np.zeros(1, np.uint8)
    out.update(change)
    return list(out.values())


def trace(**change):
    args = dict(channel=1, samples=BLOCK.copy(), frame_width=2, channel_on=ON, channel_type=TYPES, dc_offset=f32(),
                calib_offset=f32(), calib_scale=f32(1), columns=10, zero_line=100, pixels_per_unit=0.1)
    return zelmor.plot_trace(**{**args, **change})


def impeller(**change):
    flags = np.ones(32, np.int32)
    args = dict(channel_on=ON, flags_a=flags, flags_b=flags, channel_type=IMPELLER_TYPES, slope=f32(1),
                intercept=f32(), frame_rate=1000.0, samples=BLOCK.copy(), frame_width=2)
    return zelmor.impeller_rates(**{**args, **change})


def marks(**change):
    args = dict(samples=BLOCK.copy(), frame_width=2, channel_on=ON, marker_flags=np.ones(32, np.int32),
                channel_type=MARKER_TYPES, frame_rate=100.0, nominal_rate=3000.0)
    return zelmor.revolution_marks(**{**args, **change})


def spectrum(**change):
    args = dict(re=np.ones(16), im=np.zeros(16))
    return zelmor.amplitude_spectrum(**{**args, **change})


def probe(**change):
    expected = np.full((3, 32), 20.0, dtype=np.float32)
    args = dict(channel=2, harmonic_count=2, spectrum=np.full(40, 2.0), re=np.ones(40), im=np.zeros(40),
                expected=expected, channel_type=TYPES, fundamental=10.0, frequency_step=1.0)
    return zelmor.probe_harmonics(**{**args, **change})


def plot(**change):
    args = dict(spectrum=np.ones(101), columns=60, plot_height=50, plot_width=60, axis_divisions=37,
                decade_divisions=(9, 9, 9, 9), frequency_step=1.0, amplitude_per_pixel=0.1)
    return zelmor.spectrum_plot(**{**args, **change})


def in_place(re=None, im=None, **change):
    re = np.arange(16.0) if re is None else re
    return zelmor.fft_in_place(re, np.zeros(16) if im is None else im, **change)


def same_array(call, *names, size=32, dtype=np.float32, **change):
    """`call` with one array passed as every one of `names`."""
    shared = np.ones(size, dtype=dtype)
    return lambda: call(**{name: shared for name in names}, **change)


def _views(length, first, second):
    buffer = np.arange(float(length))
    return buffer[first[0]:first[1]], buffer[second[0]:second[1]]


# (id, call, exception type, parameter named first in the message)
REFUSED = [
    # Arrays sharing memory where the library writes.
    ("fft-x-twice", lambda: zelmor.fft(*[np.arange(16.0)] * 2), ValueError, "im"),
    ("fft-overlapping-views", lambda: zelmor.fft(*_views(24, (0, 16), (8, 24))), ValueError, "im"),
    ("fft-in-place-one-entry-overlap", lambda: zelmor.fft_in_place(*_views(31, (0, 16), (15, 31))), ValueError,
     "im"),
    ("ifft-x-twice", lambda: zelmor.ifft(*[np.arange(8.0)] * 2), ValueError, "im"),
    ("spectrum-out-is-re", lambda: (lambda x: spectrum(re=x, out=x))(np.ones(16)), ValueError, "out"),
    ("spectrum-out-in-im", lambda: (lambda x: spectrum(im=x, out=x[4:]))(np.zeros(16)), ValueError, "out"),
    ("statistics-one-out-for-all", lambda: statistics(out=[f32()] * 8 + [np.zeros(1, np.uint8)]), ValueError,
     "out.first"),
    ("statistics-out-is-an-input", lambda: (lambda s: statistics(calib_scale=s, out=statistics_out(
        **{"out.dc_offset": s})))(f32(1)), ValueError, "out.dc_offset"),
    ("statistics-overload-in-samples", lambda: (lambda b: statistics(samples=b, out=statistics_out(
        **{"out.overload": b.view(np.uint8)[8:9]})))(BLOCK.copy()), ValueError, "out.overload"),
    ("trace-into-channel-on", lambda: (lambda on: trace(channel_on=on, trace=on))(ON.copy()), ValueError, "trace"),
    ("trace-count-in-trace", lambda: (lambda t: trace(trace=t, frame_count=t[19:]))(np.zeros(20, np.int32)),
     ValueError, "trace"),
    ("impeller-rate-into-slope", lambda: (lambda s: impeller(slope=s, out=(np.zeros(32, np.int32), s, f32())))(
        f32(1)), ValueError, "out.pulse_rate"),
    ("impeller-two-outs", lambda: (lambda v: impeller(out=(np.zeros(32, np.int32), v, v)))(f32()), ValueError,
     "out.pulse_rate"),
    ("marks-over-channel-on", lambda: (lambda m: marks(channel_on=m[:32], marks=m))(
        np.concatenate([ON, np.zeros(9968, np.int32)])), ValueError, "marks"),
    ("probe-found-is-expected", lambda: (lambda e: probe(expected=e, found=e))(np.full((3, 33), 20, np.float32)),
     ValueError, "found"),
    ("probe-amplitudes-in-spectrum", lambda: (lambda s: probe(spectrum=s, amplitudes=s.view(np.float32)[:3]))(
        np.full(40, 2.0)), ValueError, "amplitudes"),
    ("plot-steps-in-spectrum", lambda: (lambda s: plot(spectrum=s, decade_steps=s[:4]))(np.ones(101)), ValueError,
     "decade_steps"),
    # Flags: True, False, 1 and 0 only.
    ("statistics-remove-dc-2", lambda: statistics(remove_dc=2), ValueError, "remove_dc"),
    ("statistics-remove-dc-text", lambda: statistics(remove_dc="yes"), TypeError, "remove_dc"),
    ("statistics-ring-mode-257", lambda: statistics(ring_mode=257), ValueError, "ring_mode"),
    ("statistics-ring-mode-none", lambda: statistics(ring_mode=None), TypeError, "ring_mode"),
    ("trace-ring-mode-minus-1", lambda: trace(ring_mode=-1), ValueError, "ring_mode"),
    ("impeller-compute-levels-256", lambda: impeller(compute_levels=256), ValueError, "compute_levels"),
    ("marks-whole-block-minus-1", lambda: marks(whole_block=-1), ValueError, "whole_block"),
    ("marks-compute-level-half", lambda: marks(compute_level=0.5), ValueError, "compute_level"),
    ("marks-polarity-2", lambda: marks(compute_level=False, polarity=2), ValueError, "polarity"),
    ("fft-copy-inverse-minus-1", lambda: zelmor.fft_copy(np.ones(4), inverse=-1), ValueError, "inverse"),
    # FFT directions: 1 and -1 only.
    ("fft-direction-0", lambda: in_place(direction=0), ValueError, "direction"),
    ("fft-direction-3", lambda: in_place(direction=3), ValueError, "direction"),
    ("fft-direction-minus-2", lambda: zelmor.fft(np.ones(8), np.zeros(8), -2), ValueError, "direction"),
    ("fft-direction-true", lambda: in_place(direction=True), TypeError, "direction"),
    ("fft-direction-text", lambda: in_place(direction="1"), TypeError, "direction"),
    ("fft-direction-fraction", lambda: in_place(direction=1.5), ValueError, "direction"),
    ("fft-direction-beyond-int32", lambda: in_place(direction=2**32 + 1), ValueError, "direction"),
    ("fft-one-array-with-direction", lambda: zelmor.fft(np.ones(8), direction=-1), TypeError, "direction"),
    # n-D arrays where one sequence is meant.
    ("fft-in-place-2d", lambda: in_place(re=np.ones((4, 4)), im=np.zeros((4, 4))), ValueError, "re"),
    ("fft-in-place-2d-im", lambda: in_place(im=np.zeros((4, 4))), ValueError, "im"),
    ("spectrum-2d", lambda: spectrum(re=np.ones((2, 8)), im=np.zeros((2, 8))), ValueError, "re"),
    ("probe-2d-spectrum", lambda: probe(spectrum=np.full((2, 20), 2.0)), ValueError, "spectrum"),
    ("plot-2d-spectrum", lambda: plot(spectrum=np.ones((1, 101))), ValueError, "spectrum"),
    # None and what is no sequence of numbers.
    ("fft-copy-none", lambda: zelmor.fft_copy(None), TypeError, "x"),
    ("fft-none", lambda: zelmor.fft(None), TypeError, "x"),
    ("ifft-none", lambda: zelmor.ifft(None), TypeError, "x"),
    ("fft-text", lambda: zelmor.fft(["a", "b"]), TypeError, "x"),
    ("fft-objects", lambda: zelmor.fft([1.0, None]), TypeError, "x"),
    ("fft-scalar", lambda: zelmor.fft(3.0), ValueError, "x"),
    ("fft-empty", lambda: zelmor.fft([]), ValueError, "x"),
    ("fft-six-points", lambda: zelmor.fft(np.ones(6)), ValueError, "x"),
    ("ifft-rows-of-twelve", lambda: zelmor.ifft(np.ones((2, 12))), ValueError, "x"),
    ("fft-in-place-none", lambda: zelmor.fft_in_place(None, np.zeros(4)), TypeError, "re"),
    ("fft-in-place-list", lambda: zelmor.fft_in_place(np.zeros(4), [0.0] * 4), TypeError, "im"),
    ("spectrum-none", lambda: spectrum(re=None), TypeError, "re"),
    ("statistics-samples-none", lambda: statistics(samples=None), TypeError, "samples"),
    ("statistics-out-not-arrays", lambda: statistics(out=5), TypeError, "out"),
    ("statistics-out-eight", lambda: statistics(out=statistics_out()[:8]), ValueError, "out"),
    ("plot-divisions-none", lambda: plot(decade_divisions=None), TypeError, "decade_divisions"),
    ("plot-three-divisions", lambda: plot(decade_divisions=(9, 9, 9)), ValueError, "decade_divisions"),
    ("plot-division-text", lambda: plot(decade_divisions="9999"), TypeError, "decade_divisions"),
    # Scalars: integers in int32 range, finite real numbers, no texts.
    ("check-text", lambda: zelmor.dll_check("1"), TypeError, "value"),
    ("statistics-channel-text", lambda: statistics(channel="1"), TypeError, "channel"),
    ("statistics-channel-none", lambda: statistics(channel=None), TypeError, "channel"),
    ("statistics-channel-fraction", lambda: statistics(channel=1.5), ValueError, "channel"),
    ("statistics-channel-nan", lambda: statistics(channel=float("nan")), ValueError, "channel"),
    ("statistics-channel-2-31", lambda: statistics(channel=2**31), ValueError, "channel"),
    ("statistics-block-below-int32", lambda: statistics(block_length=-2**31 - 1), ValueError, "block_length"),
    ("statistics-start-text", lambda: statistics(start_percent="0"), TypeError, "start_percent"),
    ("statistics-end-nan", lambda: statistics(end_percent=float("nan")), ValueError, "end_percent"),
    ("statistics-end-infinite", lambda: statistics(end_percent=float("inf")), ValueError, "end_percent"),
    ("trace-pixels-none", lambda: trace(pixels_per_unit=None), TypeError, "pixels_per_unit"),
    ("trace-zero-line-2-40", lambda: trace(zero_line=2**40), ValueError, "zero_line"),
    ("impeller-rate-none", lambda: impeller(frame_rate=None), TypeError, "frame_rate"),
    ("impeller-threshold-fraction", lambda: impeller(count_threshold=0.25), ValueError, "count_threshold"),
    ("marks-nominal-text", lambda: marks(nominal_rate="3000"), TypeError, "nominal_rate"),
    ("marks-threshold-1e10", lambda: marks(threshold=1e10), ValueError, "threshold"),
    ("marks-rate-complex", lambda: marks(frame_rate=100 + 0j), TypeError, "frame_rate"),
    ("spectrum-divisor-beyond-float32", lambda: spectrum(divisor=1e39), ValueError, "divisor"),
    ("spectrum-divisor-text", lambda: spectrum(divisor="1"), TypeError, "divisor"),
    ("spectrum-step-infinite", lambda: spectrum(frequency_step=float("-inf")), ValueError, "frequency_step"),
    ("spectrum-type-code-2-31", lambda: spectrum(type_code=2**31), ValueError, "type_code"),
    ("spectrum-sample-count-text", lambda: spectrum(sample_count="16"), TypeError, "sample_count"),
    ("probe-fundamental-text", lambda: probe(fundamental="10"), TypeError, "fundamental"),
    ("plot-amplitude-complex", lambda: plot(amplitude_per_pixel=1j), TypeError, "amplitude_per_pixel"),
    ("plot-division-fraction", lambda: plot(decade_divisions=(9, 9, 9, 9.5)), ValueError, "decade_divisions"),
]


@pytest.mark.parametrize("call, error, name", [pytest.param(*case[1:], id=case[0]) for case in REFUSED])
def test_refused_before_the_call_naming_the_parameter(settings_file, call, error, name):
    with pytest.raises(Exception) as e:
        call()
    # Exactly the type: a ctypes.ArgumentError or ZelmorError would mean the library was reached.
    assert e.type is error, e.value
    assert re.match(rf"{re.escape(name)}: ", str(e.value)), str(e.value)


def test_a_refused_transform_leaves_its_arrays_alone():
    x = np.arange(16.0)
    with pytest.raises(ValueError):
        zelmor.fft(x, x)
    with pytest.raises(ValueError):
        zelmor.fft_in_place(x, np.zeros(16), 0)
    assert np.array_equal(x, np.arange(16.0))


def test_what_is_defined_passes():
    # Adjacent views, read-only arrays given twice, bools and numpy scalars (0-d arrays too), a whole float.
    buffer = np.zeros(33)
    buffer[0] = 1.0
    re, im = buffer[:16], buffer[16:32]
    zelmor.fft_in_place(re, im, np.int32(1))
    assert np.array_equal(re, np.ones(16)) and np.array_equal(im, np.zeros(16)) and buffer[32] == 0.0
    zelmor.ifft(re, im)
    assert re[0] == 16.0 and np.array_equal(re[1:], np.zeros(15))

    shared = np.ones(32, np.float32)
    s = statistics(channel=1.0, calib_scale=shared, calib_offset=shared - 1, remove_dc=np.True_, ring_mode=0,
                   start_percent=np.float32(0), end_percent=100)
    assert s.max[1] == 500.0
    assert impeller(slope=shared, intercept=shared * 0, compute_levels=1, given_frequency=shared).status == 0
    m = marks(compute_level=np.array(False), threshold=np.array(500), polarity=True, frame_rate=np.array(100.0))
    assert (m.status, m.polarity, m.threshold) == (0, 1, 500)
    with pytest.raises(zelmor.ZelmorError):
        plot(plot_width=0)  # the library's own refusal: the checks let it through


def _refused_in_worker(n):
    zelmor.fft_in_place(np.zeros(n), np.zeros(n))


def _check_refusal(error):
    assert type(error) is zelmor.ZelmorError
    assert (error.export, error.code) == ("FFT", -1) and error.meaning.startswith("3 points is not a power of two")
    assert str(error) == f"FFT refused the call with status -1: {error.meaning}"


def test_refusals_come_back_from_worker_processes_intact():
    with pytest.raises(zelmor.ZelmorError) as e:
        _refused_in_worker(3)
    _check_refusal(pickle.loads(pickle.dumps(e.value)))
    # fork: the workers need no import of this module by name. The timeouts only
    # keep a regression from hanging the run.
    context = multiprocessing.get_context("fork")
    with context.Pool(1) as pool:
        with pytest.raises(zelmor.ZelmorError) as e:
            pool.apply_async(_refused_in_worker, (3,)).get(timeout=120)
    _check_refusal(e.value)
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as executor:
        with pytest.raises(zelmor.ZelmorError) as e:
            executor.submit(_refused_in_worker, 3).result(timeout=120)
    _check_refusal(e.value)


def test_a_library_named_but_missing_fails_the_import_with_an_import_error(tmp_path):
    missing = str(tmp_path / "libZelmor_Dll.so")
    code = ("import sys\ntry:\n    import zelmor\nexcept ImportError as e:\n"
            "    print(type(e).__name__, isinstance(e, OSError)); print(e); sys.exit(3)\n")
    env = {**os.environ, "ZELMOR_LIBRARY": missing, "PYTHONPATH": os.path.join(SOURCE_DIR, "python")}
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert done.returncode == 3, done.stderr
    kind, message = done.stdout.split("\n", 1)
    assert kind == "LibraryNotFoundError False" and message.startswith(f"ZELMOR_LIBRARY={missing} cannot be loaded")


def test_a_library_found_nowhere_says_where_it_looked_and_how_to_name_it(monkeypatch, tmp_path):
    monkeypatch.delenv("ZELMOR_LIBRARY", raising=False)
    monkeypatch.setattr(_library, "FILE_NAME", "libZelmor_Dll_absent.so")
    monkeypatch.setattr(_library, "_SOURCE_ROOT", str(tmp_path))
    with pytest.raises(ImportError) as e:
        _library.load()
    assert isinstance(e.value, zelmor.LibraryNotFoundError)
    lines = str(e.value).splitlines()
    assert lines[0] == "Zelmor_Dll not found; set ZELMOR_LIBRARY to its path. Tried:"
    assert [line.split(":")[0].strip() for line in lines[1:]] == [
        "libZelmor_Dll_absent.so", os.path.join(str(tmp_path), "build", "library", "libZelmor_Dll_absent.so")]


def test_the_version_is_the_dll_resources_and_the_distributions():
    rc = open(os.path.join(SOURCE_DIR, "library", "version.rc"), encoding="utf-8").read()
    numbers = re.findall(r"^(?:FILEVERSION|PRODUCTVERSION)\s+(\d+),(\d+),(\d+),(\d+)\s*$", rc, re.M)
    texts = re.findall(r'VALUE "(?:FileVersion|ProductVersion)",\s*"([^"\\]*)\\0"', rc)
    project = open(os.path.join(SOURCE_DIR, "python", "pyproject.toml"), encoding="utf-8").read()
    # The distribution takes its version from the resource at build time: no copy of its own.
    assert re.search(r'^dynamic = \[[^]]*"version"', project, re.M)
    assert not re.findall(r'^version = ', project, re.M)
    assert len(numbers) == 2 and len(texts) == 2
    assert {".".join(n) for n in numbers} | set(texts) == {zelmor.__version__}


def test_the_wheel_carries_the_typing_marker(tmp_path):
    source = tmp_path / "python"
    shutil.copytree(os.path.join(SOURCE_DIR, "python"), source, ignore=shutil.ignore_patterns("__pycache__"))
    # The package's version comes from the DLL's resource beside it.
    (tmp_path / "library").mkdir()
    shutil.copy(os.path.join(SOURCE_DIR, "library", "version.rc"), tmp_path / "library")
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-index", "--no-build-isolation",
                    "--quiet", "-w", str(tmp_path / "wheel"), str(source)], check=True, cwd=tmp_path,
                   capture_output=True)
    (wheel,) = (tmp_path / "wheel").glob("zelmor-*.whl")
    assert "zelmor/py.typed" in zipfile.ZipFile(wheel).namelist()
