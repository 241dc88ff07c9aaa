"""Argument checks made before every call, so that no call can make the
library read or write outside a numpy array, or give an answer it does not
define, and the refusals it reports."""
import ctypes
import math
import numbers

import numpy as np

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1
FLOAT32_MAX = float(np.finfo(np.float32).max)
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

    def __reduce__(self):
        # The default rebuilds from self.args, the one formatted message, which
        # __init__ cannot take: a worker process's refusal would never arrive.
        return type(self), (self.export, self.code, self.meaning)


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


def _kind(value):
    return type(value).__name__


def _scalar(value):
    # A 0-d numpy array of numbers is a scalar too (what some reductions return).
    if isinstance(value, np.ndarray) and value.ndim == 0 and value.dtype.kind in "biuf":
        return value.item()
    return value


def int32(value, name):
    """A by-value int32 argument: a whole number (an integral float passes) in
    int32 range; Python integers outside the range would wrap."""
    value = _scalar(value)
    if isinstance(value, numbers.Integral):
        v = int(value)
    elif isinstance(value, numbers.Real):
        f = float(value)
        if not math.isfinite(f) or f != math.floor(f):
            raise ValueError(f"{name}: needs a whole number, got {value!r}")
        v = int(f)
    else:
        raise TypeError(f"{name}: needs an integer, got {_kind(value)}")
    if not INT32_MIN <= v <= INT32_MAX:
        raise ValueError(f"{name}: {value!r} is not an int32 ({INT32_MIN} to {INT32_MAX})")
    return v


def real(value, name, single=False):
    """A by-value float64 (or, `single`, float32) argument: a finite real number.
    No export gives a defined answer for an infinity or NaN in its scalars, and a
    float32 parameter would turn a larger magnitude into one."""
    value = _scalar(value)
    if not isinstance(value, numbers.Real):
        raise TypeError(f"{name}: needs a real number, got {_kind(value)}")
    v = float(value)
    if not math.isfinite(v):
        raise ValueError(f"{name}: needs a finite number, got {value!r}")
    if single and abs(v) > FLOAT32_MAX:
        raise ValueError(f"{name}: {value!r} is beyond the float32 range")
    return v


def flag(value, name):
    """The host's flag convention: 1 for true, 0 for false. Only bools and 0 and 1
    pass: the acquisition exports read the lowest byte (257 is set, -1 clear), so
    any other integer would mean something other than what it says."""
    value = _scalar(value)
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    if isinstance(value, numbers.Integral) and value in (0, 1):
        return int(value)
    error = ValueError if isinstance(value, numbers.Real) else TypeError
    raise error(f"{name}: needs True, False, 1 or 0; got {value!r}")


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
    parameter and what it needs (TypeError when it is no array at all)."""
    if not isinstance(array, np.ndarray):
        raise TypeError(f"{name}: needs a numpy array of {dtype.name}, {need} entries; got {type(array).__name__}")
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


def one_dimensional(array, name):
    """Transforms and spectra are of one sequence: a 2-D array would be read as
    its rows laid end to end."""
    if isinstance(array, np.ndarray) and array.ndim != 1:
        raise ValueError(f"{name}: needs a one-dimensional array, got shape {array.shape}")


def apart(written, read=()):
    """Refuses arrays that share memory where the library writes: each written
    (name, array, extent) against every other written one and every read one.
    Arrays the library only reads may share. Only the first `extent` entries,
    the ones the export touches, count. The arrays passed address() already, so
    each span is one contiguous run of bytes: its bounds are exact, and numpy's
    bounds test (np.may_share_memory) answers what the exact np.shares_memory
    would, without its search."""
    spans = [(name, array.reshape(-1)[:extent]) for name, array, extent in written if extent > 0]
    others = spans + [(name, array.reshape(-1)[:extent]) for name, array, extent in read if extent > 0]
    for i, (name, span) in enumerate(spans):
        for other, other_span in others[:i] + others[i + 1:]:
            if np.may_share_memory(span, other_span):
                raise ValueError(f"{name}: shares memory with {other}, and the library writes {name}; "
                                 f"needs an array of its own")
