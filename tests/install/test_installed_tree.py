"""The installed tree as its users meet it: cmake --install into a temporary prefix, then a C
program built with pkg-config, a CMake project with find_package and the Python package installed
with pip, each loading the installed library with no variable set at run time; and the checkout
left as it was."""
import os
import shutil
import subprocess

import pytest

BUILD = os.environ["ZELMOR_BUILD_DIR"]
SOURCE = os.environ["ZELMOR_SOURCE_DIR"]
VERSION = os.environ["ZELMOR_VERSION"]
MAJOR, MINOR, PATCH = VERSION.split(".")[:3]
LIBDIR = os.environ["ZELMOR_LIBDIR_NAME"]
INCLUDEDIR = os.environ["ZELMOR_INCLUDEDIR_NAME"]
BINDIR = os.environ["ZELMOR_BINDIR_NAME"]
MANDIR = os.environ["ZELMOR_MANDIR_NAME"]
PKG_CONFIG = os.environ["ZELMOR_PKG_CONFIG"]
CONSUMER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "consumer")
# Debian's interpreter, the one the README names: it sees Debian's numpy, setuptools and wheel.
SYSTEM_PYTHON = "/usr/bin/python3"


def clean_env(**extra):
    """The environment of a user who has set nothing that points at the library."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ZELMOR_", "PKG_CONFIG", "PYTHON")) and k not in ("LD_LIBRARY_PATH", "LD_PRELOAD")}
    env.update(extra)
    return env


def run(args, **kwargs):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{args}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    return done.stdout


def checkout_state():
    """Every path git sees as changed, new or ignored; None when the source is no git checkout."""
    if shutil.which("git") is None:
        return None
    done = subprocess.run(["git", "-C", SOURCE, "status", "--porcelain", "--ignored"], capture_output=True, text=True)
    if done.returncode != 0:
        return None
    # Build folders (build/, build-asan/, ...) are where builds are meant to write.
    return {line for line in done.stdout.splitlines() if not line.startswith("!! build")}


CHECKOUT_BEFORE = checkout_state()


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    where = tmp_path_factory.mktemp("prefix")
    run([os.environ["ZELMOR_CMAKE"], "--install", BUILD, "--prefix", where])
    return where


def pkg_config(prefix, *args):
    # PKG_CONFIG_LIBDIR replaces the default search path: a zelmor installed
    # on this machine cannot stand in for the one under test.
    return run([PKG_CONFIG, *args], env=clean_env(PKG_CONFIG_LIBDIR=os.path.join(prefix, LIBDIR, "pkgconfig"))).split()


def readelf_dynamic(path):
    return run(["readelf", "-d", path], env=clean_env())


@pytest.mark.parametrize("stem", ["libZelmor_Dll", "libzelmor_readings", "libzelmor_hostloop"])
def test_each_library_installs_as_a_soname_chain(prefix, stem):
    lib = os.path.join(prefix, LIBDIR)
    real = f"{stem}.so.{MAJOR}.{MINOR}.{PATCH}"
    assert os.readlink(os.path.join(lib, f"{stem}.so")) == f"{stem}.so.{MAJOR}"
    assert os.readlink(os.path.join(lib, f"{stem}.so.{MAJOR}")) == real
    path = os.path.join(lib, real)
    assert os.path.isfile(path) and not os.path.islink(path)
    assert f"Library soname: [{stem}.so.{MAJOR}]" in readelf_dynamic(path)


def test_headers_package_files_command_and_man_page_are_installed(prefix):
    expected = [
        f"{INCLUDEDIR}/zelmor/zelmor.h", f"{INCLUDEDIR}/zelmor/export.h",
        f"{INCLUDEDIR}/zelmor/readings/counting_c.h", f"{INCLUDEDIR}/zelmor/hostloop/zelmor_hostloop.h",
        f"{LIBDIR}/pkgconfig/zelmor.pc", f"{LIBDIR}/pkgconfig/zelmor-readings.pc",
        f"{LIBDIR}/cmake/Zelmor/ZelmorConfig.cmake", f"{LIBDIR}/cmake/Zelmor/ZelmorConfigVersion.cmake",
        f"{BINDIR}/zelmor",
    ]
    if os.environ["ZELMOR_EXPECT_MAN"] == "1":
        expected.append(f"{MANDIR}/man1/zelmor.1")
    missing = [p for p in expected if not os.path.isfile(os.path.join(prefix, p))]
    assert missing == []
    # Nothing of the build's internals comes along.
    installed = {os.path.relpath(os.path.join(d, f), prefix) for d, _, fs in os.walk(prefix) for f in fs}
    assert not [p for p in installed if p.endswith((".a", ".o", ".cpp")) or "internal" in p]


def test_the_installed_command_finds_its_library_and_its_man_page_is_its_help(prefix):
    command = os.path.join(prefix, BINDIR, "zelmor")
    assert f"$ORIGIN/../{LIBDIR}" in readelf_dynamic(command)
    help_text = run([command, "--help"], env=clean_env(), cwd=prefix)
    assert "Subcommands:" in help_text and "generate" in help_text
    if os.environ["ZELMOR_EXPECT_MAN"] == "1":
        with open(os.path.join(prefix, MANDIR, "man1", "zelmor.1"), encoding="utf-8") as f:
            page = f.read()
        assert f'"zelmor {VERSION}"' in page and "zelmor \\- the Zelmor_Dll generator" in page
        assert ".SH SYNOPSIS\n.B zelmor\n" in page  # named as the user types it, not by a build path


def test_the_installed_command_runs_settings_and_media_subcommands(prefix, tmp_path):
    # The settings commands need nothing but the library; the media ones load
    # the module from the installed tree, wherever the prefix is moved.
    moved = tmp_path / "moved"
    shutil.copytree(prefix, moved, symlinks=True)
    command = os.path.join(moved, BINDIR, "zelmor")
    registry = tmp_path / "registry.reg"
    env = clean_env(HOME=str(tmp_path))
    run([command, "--registry", registry, "settings", "set", "SignalF1=125"], env=env, cwd=tmp_path)
    assert run([command, "--registry", registry, "settings", "get", "SignalF1"], env=env, cwd=tmp_path) == "125\n"
    wav = tmp_path / "tone.wav"
    run([command, "--registry", registry, "generate", "--seconds", "1", "--out", wav], env=env, cwd=tmp_path)
    report = run([command, "analyze", "--json", wav], env=env, cwd=tmp_path)
    assert report.startswith("{") and '"channels"' in report
    needed = [line.split("[")[1].rstrip("]") for line in readelf_dynamic(command).splitlines() if "(NEEDED)" in line]
    assert not [n for n in needed if n.startswith(("libsndfile", "libasound", "libcairo", "libpango"))], needed


def test_pkg_config_files_follow_the_tree_when_it_is_moved(prefix, tmp_path):
    moved = tmp_path / "elsewhere"
    shutil.copytree(prefix, moved, symlinks=True)
    for package in ("zelmor", "zelmor-readings"):
        assert pkg_config(moved, "--modversion", package) == [VERSION]
        libdir = pkg_config(moved, "--variable=libdir", package)[0]
        includedir = pkg_config(moved, "--variable=includedir", package)[0]
        assert os.path.normpath(libdir) == str(moved / LIBDIR)
        assert os.path.normpath(includedir) == str(moved / INCLUDEDIR)


def check_consumer_output(program, prefix):
    out = run([program], env=clean_env(), cwd=os.path.dirname(program))
    assert "consumer: all checks passed" in out
    # Both libraries resolve inside the prefix, not in a build tree or the system.
    resolved = {}
    for line in run(["ldd", program], env=clean_env()).splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] == "=>":
            resolved[parts[0]] = os.path.realpath(parts[2])
    lib = os.path.realpath(os.path.join(prefix, LIBDIR))
    for soname in (f"libZelmor_Dll.so.{MAJOR}", f"libzelmor_readings.so.{MAJOR}"):
        assert os.path.dirname(resolved[soname]) == lib, resolved


def test_a_c_program_built_with_pkg_config_runs_against_the_installed_copy(prefix, tmp_path):
    flags = pkg_config(prefix, "--cflags", "--libs", "zelmor-readings")
    libdir = pkg_config(prefix, "--variable=libdir", "zelmor")[0]
    program = tmp_path / "consumer"
    # Strict C99 with warnings as errors: the installed headers are plain C.
    # The run path comes from pkg-config's own libdir, so no variable is needed to run it.
    run([os.environ["ZELMOR_CC"], "-std=c99", "-Wall", "-Wextra", "-pedantic", "-Werror",
         os.path.join(CONSUMER, "consumer.c"), "-o", program, *flags, f"-Wl,-rpath,{libdir}"],
        env=clean_env(), cwd=tmp_path)
    check_consumer_output(str(program), prefix)


@pytest.mark.parametrize("convention, accepted", [("__stdcall", True), ("__cdecl", False)])
def test_the_installed_header_declares_stdcall_exports_for_a_32_bit_windows_c_user(prefix, tmp_path, convention,
                                                                                 accepted):
    # The host's declarations are stdcall: a C user of the DLL must get exactly that
    # convention from the header, which the compiler checks on pointer assignment.
    compiler = shutil.which("i686-w64-mingw32-gcc")
    if compiler is None:
        pytest.skip("no i686-w64-mingw32-gcc")
    source = tmp_path / "host.c"
    source.write_text("#include <zelmor.h>\n"
                      f"int32_t ({convention} *host_test)(int32_t) = TestDll;\n"
                      f"double ({convention} *host_fmin)(void) = Fmin_Account;\n")
    done = subprocess.run([compiler, "-std=c99", "-Wall", "-Wextra", "-pedantic", "-Werror", "-fsyntax-only",
                           f"-I{prefix}/{INCLUDEDIR}/zelmor", str(source)], capture_output=True, text=True,
                          env=clean_env())
    assert (done.returncode == 0) == accepted, done.stderr
    if not accepted:
        assert "incompatible-pointer-types" in done.stderr


@pytest.mark.parametrize("wanted, found", [
    ("", True),
    (f"{MAJOR}.{MINOR}", True),
    (f"{int(MAJOR) + 1}", False),  # another major version is another ABI
])
def test_a_cmake_project_finds_the_package_and_runs_against_it(prefix, tmp_path, wanted, found):
    build = tmp_path / "build"
    configure = [os.environ["ZELMOR_CMAKE"], "-S", CONSUMER, "-B", build, "-G", os.environ["ZELMOR_GENERATOR"],
                 f"-DCMAKE_PREFIX_PATH={prefix}", f"-DZELMOR_WANTED_VERSION={wanted}",
                 f"-DCMAKE_C_COMPILER={os.environ['ZELMOR_CC']}"]
    if os.environ.get("ZELMOR_MAKE_PROGRAM"):
        configure.append(f"-DCMAKE_MAKE_PROGRAM={os.environ['ZELMOR_MAKE_PROGRAM']}")
    done = subprocess.run([str(a) for a in configure], capture_output=True, text=True, env=clean_env())
    if not found:
        assert done.returncode != 0 and "Zelmor" in done.stderr
        return
    assert done.returncode == 0, done.stdout + done.stderr
    run([os.environ["ZELMOR_CMAKE"], "--build", build], env=clean_env())
    check_consumer_output(str(build / "consumer"), prefix)


def fresh_copy(tmp_path):
    """The Python package and the version resource it reads, as a new user's checkout has them."""
    root = tmp_path / "checkout"
    shutil.copytree(os.path.join(SOURCE, "python"), root / "python", ignore=shutil.ignore_patterns("__pycache__"))
    (root / "library").mkdir()
    shutil.copy(os.path.join(SOURCE, "library", "version.rc"), root / "library")
    return root / "python"


@pytest.mark.parametrize("case", ["installed prefix", "build tree"])
def test_pip_installed_package_loads_the_library_it_was_installed_with(prefix, tmp_path, case):
    if case == "installed prefix":
        # pkg-config names the library, as it does for the C program.
        source = fresh_copy(tmp_path)
        install_env = clean_env(PKG_CONFIG_LIBDIR=os.path.join(prefix, LIBDIR, "pkgconfig"))
        expected = os.path.join(prefix, LIBDIR, f"libZelmor_Dll.so.{MAJOR}")
    else:
        # The README's command from the checkout itself, naming the build tree.
        source = os.path.join(SOURCE, "python")
        install_env = clean_env(ZELMOR_LIBDIR=os.path.join(BUILD, "library"), PKG_CONFIG_LIBDIR=str(tmp_path))
        expected = os.path.join(BUILD, "library", f"libZelmor_Dll.so.{MAJOR}")
    venv = tmp_path / "venv"
    run([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", venv], env=clean_env())
    python = venv / "bin" / "python"
    run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation", "--quiet", source],
        env=install_env, cwd=tmp_path)
    out = run([python, "-c", "import zelmor; print(zelmor.__file__); print(zelmor.library.zelmor_path); "
               "print(zelmor.__version__); print(zelmor.dll_check(1)); print(*zelmor._library.candidates())"],
              env=clean_env(PYTHONDONTWRITEBYTECODE="1"), cwd=tmp_path)
    where, loaded, version, answer, *candidates = out.split()
    assert where.startswith(str(venv))
    assert (loaded, version, answer) == (expected, VERSION, "2")
    # The recorded library, then the system's; no build tree is guessed beside site-packages.
    assert candidates == [expected, "libZelmor_Dll.so"]


def test_the_checkout_holds_nothing_new_after_the_installs():
    # Runs last in this file: every install above has written what it writes.
    if CHECKOUT_BEFORE is None:
        pytest.skip("the source is not a git checkout")
    assert checkout_state() - CHECKOUT_BEFORE == set()
