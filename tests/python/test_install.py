"""The package as delivered: `pip install ./python` without network, into a virtual
environment that sees the system's numpy and setuptools, the installed package
then loading the library; and the example script."""
import os
import shutil
import subprocess
import sys

from conftest import SOURCE_DIR


def test_pip_installs_the_package_offline_and_it_loads_the_library(tmp_path):
    # A copy, so the build leaves nothing behind in the source tree; with the
    # version resource the package takes its version from. The library is the
    # one $ZELMOR_LIBRARY names (tests/install/ covers an installed library).
    source = tmp_path / "python"
    shutil.copytree(os.path.join(SOURCE_DIR, "python"), source, ignore=shutil.ignore_patterns("__pycache__"))
    (tmp_path / "library").mkdir()
    shutil.copy(os.path.join(SOURCE_DIR, "library", "version.rc"), tmp_path / "library")
    env_dir = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)], check=True)
    python = env_dir / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--no-build-isolation", "--quiet",
                    str(source)], check=True, cwd=tmp_path, capture_output=True)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([str(python), "-c", "import zelmor; print(zelmor.__file__); print(zelmor.dll_check(1))"],
                          check=True, cwd=tmp_path, env=env, capture_output=True, text=True)
    where, answer = done.stdout.split()
    assert where.startswith(str(env_dir)) and answer == "2"


def test_the_example_script_prints_the_strongest_line_and_its_harmonics():
    script = os.path.join(SOURCE_DIR, "python", "examples", "strongest_line.py")
    env = {k: v for k, v in os.environ.items() if k != "ZELMOR_REGISTRY_FILE"}  # it copies the demo settings
    out = subprocess.run([sys.executable, script], check=True, env=env, capture_output=True, text=True).stdout
    assert "strongest line: 50 Hz, amplitude 700.0, phase 0 degrees" in out
    assert "150 Hz: amplitude   280.0, phase 60 degrees" in out
