"""Many files through zelmor.readings.read_files: in order and equal to read_file of each, sequentially, on a process pool, through an executor that only submits, and on a Dask cluster where Debian's distributed is installed."""
import concurrent.futures
import multiprocessing
import pickle

import numpy as np
import pytest

from zelmor import readings
from test_readings import tone, write_wav

OPTIONS = {"type": [5, 3], "highest_order": 4}


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """Five two-channel files, tone and marker, each with its own frequency; the longest first."""
    folder = tmp_path_factory.mktemp("recordings")
    paths = []
    for i, (seconds, kind) in enumerate([(3.0, "pcm16"), (0.5, "float32"), (1.0, "pcm24"), (0.5, "pcm8"),
                                          (0.25, "pcm16")]):
        rate = 8000
        a = tone(rate, seconds, [(50.0 + 7 * i, 0.5, 10 * i), (3 * (50.0 + 7 * i), 0.02, 0)], noise=1e-3, seed=i)
        marker = np.where((np.arange(a.size) % (200 + 40 * i)) < 20, 0.8, -0.8)
        path = folder / f"r{i}.wav"
        write_wav(path, np.stack([a, marker], axis=1), rate, kind)
        paths.append(path)
    return paths


def one_by_one(paths):
    return [readings.read_file(p, **OPTIONS) for p in paths]


class SubmitOnly:
    """An executor with submit and no map, run in this process."""

    def submit(self, fn, *args):
        future = concurrent.futures.Future()
        future.set_result(fn(*args))
        return future


def test_sequentially_and_through_an_executor_that_only_submits(recordings):
    expected = one_by_one(recordings)
    # Each file is read as itself: no two results alike, none out of place.
    assert len({repr(r) for r in expected}) == len(recordings)
    assert readings.read_files(recordings, **OPTIONS) == expected
    assert readings.read_files(recordings, executor=SubmitOnly(), **OPTIONS) == expected
    assert readings.read_files([], executor=SubmitOnly()) == []


@pytest.mark.parametrize("start", ["spawn", "fork"])
def test_process_pool_gives_the_same_in_order(recordings, start):
    # spawn: the workers import the package afresh, so nothing but the
    # function and its arguments could have reached them; fork: the parent's
    # loaded library comes along and is used as it is.
    readings.read_file(recordings[0], **OPTIONS)
    with concurrent.futures.ProcessPoolExecutor(max_workers=3, mp_context=multiprocessing.get_context(start)) as pool:
        assert readings.read_files(recordings, executor=pool, **OPTIONS) == one_by_one(recordings)


def test_a_failed_file_raises_its_own_error(recordings, tmp_path):
    bad = tmp_path / "bad.wav"
    bad.write_bytes(b"not a recording")
    with concurrent.futures.ProcessPoolExecutor(max_workers=2) as pool:
        with pytest.raises(readings.ReadingsError, match="bad.wav: not a WAV file"):
            readings.read_files([recordings[0], bad, recordings[1]], executor=pool, **OPTIONS)


def test_what_is_sent_holds_no_library_object(recordings):
    sent = []

    class Recording(SubmitOnly):
        def submit(self, fn, *args):
            sent.append(pickle.dumps((fn, args)))
            return super().submit(fn, *args)

    readings.read_files(recordings[:2], executor=Recording(), **OPTIONS)
    assert len(sent) == 2
    for blob in sent:
        assert b"ctypes" not in blob and b"CDLL" not in blob


def test_dask_cluster_gives_the_same_in_order(recordings):
    distributed = pytest.importorskip(
        "distributed", reason="Debian's python3-distributed is not installed (it brings dask and some forty packages)")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            got = readings.read_files(recordings, executor=client.get_executor(), **OPTIONS)
    assert got == one_by_one(recordings)
