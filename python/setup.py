"""Build steps of the zelmor package that pyproject.toml cannot state: the version read from the DLL's version resource, the library's path recorded at install time, build folders kept out of the source tree."""
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
VERSION_RC = os.path.join(HERE, os.pardir, "library", "version.rc")


def read_version():
    # The DLL's version resource is the one place the version is written; the
    # CMake build reads the same line.
    try:
        with open(VERSION_RC, encoding="utf-8") as f:
            found = re.search(r"^FILEVERSION\s+(\d+),(\d+),(\d+),(\d+)", f.read(), re.M)
    except OSError as e:
        raise SystemExit(f"zelmor: the version is read from {VERSION_RC}: {e}; "
                         "install from a copy of the whole source tree") from e
    if not found:
        raise SystemExit(f"zelmor: no FILEVERSION line in {VERSION_RC}")
    return ".".join(found.groups())


def library_to_record(major):
    """The library this installation of the package is to load, or None to
    leave the choice to the search at import time.

    $ZELMOR_LIBDIR (at install time) names the folder, such as a build tree's
    build/library; otherwise pkg-config's zelmor package does, as it does for
    a C program built against the installed library."""
    if sys.platform == "win32":
        return None
    libdir = os.environ.get("ZELMOR_LIBDIR")
    named = bool(libdir)
    if not named:
        try:
            libdir = subprocess.run(["pkg-config", "--variable=libdir", "zelmor"], check=True,
                                    capture_output=True, text=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            return None
    libdir = os.path.normpath(os.path.abspath(libdir))
    # The soname first: it is what a runtime-only installation has.
    for name in (f"libZelmor_Dll.so.{major}", "libZelmor_Dll.so"):
        path = os.path.join(libdir, name)
        if os.path.exists(path):
            return path
    if named:
        raise SystemExit(f"zelmor: ZELMOR_LIBDIR={libdir} holds no libZelmor_Dll.so")
    return None


class BuildWithInstallPaths(build_py):
    def run(self):
        super().run()
        major = self.distribution.get_version().split(".")[0]
        library = library_to_record(major)
        target = os.path.join(self.build_lib, "zelmor", "_install_paths.py")
        with open(target, "w", encoding="utf-8") as f:
            f.write('"""Written when the package was installed: the library it loads, its version."""\n')
            f.write(f"LIBRARY = {library!r}\n")
            f.write(f"VERSION = {self.distribution.get_version()!r}\n")


# pip builds in the source folder itself; its build/ and egg-info go to a
# folder of their own, so that installing leaves the checkout as it was.
_scratch = tempfile.mkdtemp(prefix="zelmor-build-")
atexit.register(shutil.rmtree, _scratch, ignore_errors=True)

setup(
    version=read_version(),
    cmdclass={"build_py": BuildWithInstallPaths},
    options={"build": {"build_base": os.path.join(_scratch, "build")},
             "egg_info": {"egg_base": _scratch}},
)
