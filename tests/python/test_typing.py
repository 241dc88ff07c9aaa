"""The package's type hints as a type checker reads them (mypy; skipped where it is not installed)."""
import os
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR

USE = '''import numpy as np
import zelmor
reveal_type(zelmor.fft(np.ones(8)))
reveal_type(zelmor.ifft([1.0, 2.0]))
re, im = zelmor.fft(np.ones(8), np.zeros(8))
reveal_type(zelmor.amplitude_spectrum(re, im).max_amplitude)
zelmor.amplitude_spectrum(re, im, type_code="5")
'''


def mypy(tmp_path, *args):
    env = {**os.environ, "MYPYPATH": os.path.join(SOURCE_DIR, "python")}
    return subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), *args],
                          cwd=tmp_path, env=env, capture_output=True, text=True)


def test_the_package_checks_and_its_hints_tell_a_callers_mistakes(tmp_path):
    pytest.importorskip("mypy")
    done = mypy(tmp_path, "-p", "zelmor")
    assert done.returncode == 0, done.stdout
    (tmp_path / "use.py").write_text(USE)
    lines = mypy(tmp_path, "use.py").stdout.splitlines()
    revealed = [line for line in lines if "Revealed type" in line]
    assert len(revealed) == 3 and all("complexfloating" in line for line in revealed[:2])
    errors = [line for line in lines if ": error:" in line]
    assert len(errors) == 1 and errors[0].startswith("use.py:7:") and '"type_code"' in errors[0]
