"""Argument checks made before every call, so that no call can make the
library read or write outside a numpy array, and the refusals it reports."""
import ctypes

import numpy as np

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1
CHANNELS = 32  # every per-channel array has one element per channel 0 to 31

FLOAT32 = np.dtype(np.float32)
FLOAT64 = np.dtype(np.float64)
INT32 = np.dtype(np.int32)
UINT8 = np.dtype(np.uint8)


class ZelmorError(RuntimeError):
    """The library refused a call: ``code`` is its status, ``meaning`` says why."""

    def __init__(self, export, code, meaning):
        super().__init__(f"{export} refused the call with status {code}: {meaning}")
        self.export = export
        self.code = code
        self.meaning = meaning


# The acquisition exports' shared refusals (library/host_contract.h; a test holds the codes to it).
SHARED_REFUSALS = {
    10: "Channel is not a channel number 0 to 31",
    11: "FrameWidth below 1 or BlockLength negative (for marks given by frame: "
        "the marker's slot at or past FrameWidth)",
    12: "the window or the ring start reaches outside the block",
    13: "ColumnCount below 1",
    14: "the marker channel is not acquired (its ChannelOn element is not 1)",
    15: "DeadZone is negative",
    16: "FrameRate is not above 0",
}


def refuse(export, code, own):
    """Raises ZelmorError for `code`, explained by the export's own table or the shared one."""
    meaning = own.get(code) or SHARED_REFUSALS.get(code) or "a status this package does not know"
    raise ZelmorError(export, code, meaning)


def int32(value, name):
    """A by-value int32 argument; Python integers outside the range would wrap."""
    v = int(value)
    if v != value or not INT32_MIN <= v <= INT32_MAX:
        raise ValueError(f"{name}: {value!r} is not an int32")
    return v


def flag(value):
    """The host's flag convention: 1 for true, 0 for false."""
    return 1 if value else 0


def c_div(a, b):
    """int32 division truncating toward zero, as the library divides."""
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


_addressof = ctypes.addressof
_view = ctypes.c_char.from_buffer


def address(array, name, dtype, need, writes=False):
    """Address of `array`'s first element after checking that it is a numpy
    array of `dtype`, C-contiguous and aligned, at least `need` elements long
    and, when the library `writes` it, writable. Raises ValueError naming the
    parameter and what it needs."""
    if not isinstance(array, np.ndarray):
        raise ValueError(f"{name}: needs a numpy array of {dtype.name}, {need} entries; got {type(array).__name__}")
    if array.dtype != dtype:
        raise ValueError(f"{name}: needs {dtype.name} entries, got {array.dtype}")
    flags = array.flags
    if not flags.c_contiguous or not flags.aligned:
        raise ValueError(f"{name}: needs one contiguous, aligned run of {need} {dtype.name} entries")
    if array.size < need:
        raise ValueError(f"{name}: needs at least {need} entries, has {array.size}")
    if not flags.writeable:
        if writes:
            raise ValueError(f"{name}: the library writes it, the array is read-only")
    elif array.size:
        # A view of the array's own buffer: a fraction of the cost of .ctypes.
        try:
            return _addressof(_view(array))
        except (TypeError, ValueError):
            pass
    return array.ctypes.data


def cell(array, name, dtype):
    """A host cell: a writable array of at least one element."""
    return address(array, name, dtype, 1, writes=True)


def new(dtype, count, fill=0):
    return np.full(count, fill, dtype=dtype)
