"""Finding and loading the library, and the one table of its fifteen exports.

The library is looked for, first found wins:

1. ``$ZELMOR_LIBRARY``: the path of ``libZelmor_Dll.so`` (or ``Zelmor_Dll.dll``);
2. the library recorded when the package was installed (``_install_paths``,
   written by setup.py from pkg-config's ``zelmor`` or ``$ZELMOR_LIBDIR``);
3. the installed library: the system loader's own search by file name
   (``LD_LIBRARY_PATH``, the ``ldconfig`` cache, ``/usr/lib``; on Windows the
   DLL search path);
4. the build tree this package sits in, when it is used from the source tree:
   ``build/library/`` beside ``python/`` (``build/win32/library/`` for the DLL).

On 32-bit Windows Python the DLL is loaded with ``ctypes.WinDLL``: every export
removes its own arguments (stdcall). Elsewhere the shared object's exports use
the platform's C convention, and ``ctypes.CDLL`` loads it. The declarations
below serve both.
"""
import ctypes
import os
import sys

_WINDOWS = sys.platform == "win32"
FILE_NAME = "Zelmor_Dll.dll" if _WINDOWS else "libZelmor_Dll.so"
_BUILD_DIR = os.path.join("build", "win32", "library") if _WINDOWS else os.path.join("build", "library")
_SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
try:
    from ._install_paths import LIBRARY as _INSTALLED_LIBRARY  # type: ignore  # written at install time only
    _INSTALLED = True
except ImportError:  # used from the source tree, never installed
    _INSTALLED_LIBRARY, _INSTALLED = None, False

# Parameter kinds as they cross the boundary: by value, or a pointer to a
# host cell or to an array's first element.
I32, F32, F64 = "int32", "float32", "float64"
P_I32, P_F32, P_F64, P_U8 = "int32*", "float32*", "float64*", "uint8*"

_CTYPES = {
    I32: ctypes.c_int32, F32: ctypes.c_float, F64: ctypes.c_double,
    # Pointers travel as plain addresses: numpy hands those out cheaply.
    P_I32: ctypes.c_void_p, P_F32: ctypes.c_void_p, P_F64: ctypes.c_void_p, P_U8: ctypes.c_void_p,
}

# name: (ordinal, result kind, parameter kinds in order), as library/zelmor.h declares them.
DECLARATIONS = {
    "TestDll": (1, I32, (I32,)),
    "Signal_Build_Account": (2, I32, (
        P_I32, I32, I32, F64, I32, I32, P_I32, P_I32, I32, F64, F64, I32, I32,
        P_F32, P_F32, P_F32, P_F32, P_I32)),
    "Account_Signal_Values": (3, I32, (
        I32, I32, P_F32, I32, P_I32, P_I32, P_I32, P_F32, P_F32, I32, I32, I32, F64, F64,
        P_F32, P_F32, P_F32, P_F32, P_F32, P_F32, P_F32, P_F32, P_U8)),
    "Vertuschka": (4, I32, (
        P_I32, P_I32, P_I32, P_I32, P_F32, P_F32, F64, I32, P_F32, I32, I32, I32,
        P_I32, P_F32, P_F32, I32, P_F32, I32, F64, F64)),
    "FFT": (5, I32, (P_F64, P_F64, I32, I32)),
    "AccountSpectr": (6, I32, (
        P_F64, P_F64, P_F64, I32, F32, I32, P_F64, P_F32, P_I32, I32, P_F64, F64)),
    "AccountProbe": (7, I32, (
        I32, I32, I32, P_F32, P_I32, P_F32, P_F32, P_I32, I32, F64, F64, P_F64, P_F64, P_F64)),
    "AccountDataBuildSpectr": (8, I32, (
        I32, P_I32, I32, I32, I32, I32, I32, I32, I32, F64, I32, P_F64, F64,
        P_F64, P_F64, P_F64, P_F64)),
    "DetectRange": (9, I32, (I32, I32, I32, I32, I32, P_I32)),
    "Fmin_Account": (10, F64, ()),
    "Detect_New_Signal": (11, I32, (P_I32, P_I32)),
    "BuildSignalModelCh1": (12, I32, (I32, P_F64)),
    "BuildSignalModelCh2": (13, I32, (I32, P_F64)),
    "PrepareBuffers": (14, F64, (
        P_I32, P_I32, P_I32, I32, P_I32, P_I32, P_I32, P_I32, P_I32, P_I32, P_I32, P_I32,
        I32, P_I32, P_I32, P_I32, P_F64, P_F64, P_I32, P_F64, P_F64, P_F64, P_F64, P_F64, I32)),
    "Otmetchick": (15, I32, (
        I32, P_F64, P_I32, I32, P_I32, P_U8, P_I32, I32, I32, I32, I32, P_F32, I32, I32,
        P_I32, P_F64, P_F64, P_I32, P_I32, P_I32, P_I32, F64, F64)),
}


def argument_bytes(name):
    """Bytes of arguments the export takes on 32-bit Windows (the number after @)."""
    return sum(8 if kind == F64 else 4 for kind in DECLARATIONS[name][2])


class LibraryNotFoundError(ImportError):
    """Zelmor_Dll cannot be loaded, so the package cannot be imported; the message
    lists every place tried and how to name the library. An ImportError, not an
    OSError: the two built-in types cannot be bases of one class."""


def candidates():
    """The places the library is looked for, in order (see the module's text)."""
    places = []
    env = os.environ.get("ZELMOR_LIBRARY")
    if env:
        places.append(env)
    if _INSTALLED_LIBRARY:
        places.append(_INSTALLED_LIBRARY)
    places.append(FILE_NAME)
    # An installed package sits in site-packages, with no build tree beside it.
    if not _INSTALLED:
        places.append(os.path.join(_SOURCE_ROOT, _BUILD_DIR, FILE_NAME))
    return places


def _open(path):
    if _WINDOWS and ctypes.sizeof(ctypes.c_void_p) != 4:
        raise OSError("Zelmor_Dll.dll is a 32-bit DLL: it loads only into a 32-bit Python")
    loader = ctypes.WinDLL if _WINDOWS else ctypes.CDLL
    return loader(path)


def load():
    """Loads the library from the first place that has it and declares every export."""
    errors = []
    env = os.environ.get("ZELMOR_LIBRARY")
    for place in candidates():
        try:
            lib = _open(place)
        except OSError as e:
            errors.append(f"{place}: {e}")
            # A library named explicitly must be the one used.
            if env and place == env:
                raise LibraryNotFoundError(f"ZELMOR_LIBRARY={env} cannot be loaded: {e}", path=env) from e
            continue
        for name, (_, result, params) in DECLARATIONS.items():
            fn = getattr(lib, name)
            fn.restype = _CTYPES[result]
            fn.argtypes = [_CTYPES[k] for k in params]
        lib.zelmor_path = place
        return lib
    raise LibraryNotFoundError("Zelmor_Dll not found; set ZELMOR_LIBRARY to its path. Tried:\n  " + "\n  ".join(errors))


LIB = load()


def companion_candidates(file_name, variable, folder):
    """Where a library of this project's other layers is looked for, in order:
    ``$variable``, beside the main library that was loaded (and in its build
    tree's `folder`), the system loader's search, the source tree's build."""
    places = []
    env = os.environ.get(variable)
    if env:
        places.append(env)
    main = getattr(LIB, "zelmor_path", "")
    if os.path.isabs(main):
        places.append(os.path.join(os.path.dirname(main), file_name))
        places.append(os.path.join(os.path.dirname(os.path.dirname(main)), folder, file_name))
    places.append(file_name)
    places.append(os.path.join(_SOURCE_ROOT, "build", folder, file_name))
    return places


def load_companion(file_name, variable, folder, declarations):
    """Loads the first of companion_candidates that opens and declares its
    functions: `declarations` maps each name to (restype, argtypes)."""
    errors = []
    env = os.environ.get(variable)
    for place in companion_candidates(file_name, variable, folder):
        try:
            lib = ctypes.CDLL(place)
        except OSError as e:
            # A library named explicitly must be the one used.
            if env and place == env:
                raise OSError(f"{variable}={env} cannot be loaded: {e}") from e
            errors.append(f"{place}: {e}")
            continue
        for name, (restype, argtypes) in declarations.items():
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = restype, argtypes
        lib.zelmor_path = place
        return lib
    raise OSError(f"{file_name} not found; set {variable} to its path. Tried:\n  " + "\n  ".join(errors))

