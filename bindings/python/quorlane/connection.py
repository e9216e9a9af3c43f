"""The process's one connection object, held by one Render or Device at a time.

The library keeps a single connection object per process: a second init would
replace the first one's. So a Render or Device claims it here, and a second
one while it is open raises RoleError. Library calls are serialized by a lock,
since the library takes none and ctypes releases the GIL during a call.
"""
import threading

from .errors import RoleError, check
from .library import library

_claim_lock = threading.Lock()
_call_lock = threading.Lock()
_holder = None  # description of the open Render or Device


def _timeout_ms(timeout):
    """Seconds (None: wait for ever) to the library's milliseconds (0: for ever)."""
    if timeout is None:
        return 0
    if not timeout >= 0:
        raise ValueError(f"timeout must be None or at least 0 seconds, got {timeout!r}")
    return max(1, round(timeout * 1000)) if timeout > 0 else 0


def _claim(holder):
    global _holder
    with _claim_lock:
        if _holder is not None:
            raise RoleError(f"cannot open {holder}: this process already has {_holder} open, "
                            "and the library keeps one connection per process; close it "
                            "first, or use another process")
        _holder = holder


def _release():
    global _holder
    with _claim_lock:
        _holder = None


class Connection:
    """Claims the role, sets the deadlines, runs the init; close() disconnects."""

    def __init__(self, holder, timeout, init_name, *init_args):
        milliseconds = _timeout_ms(timeout)
        _claim(holder)
        self._closed = True
        try:
            self._lib = library()
            with _call_lock:
                self._lib.kinect_set_timeouts(milliseconds, milliseconds)
                code = getattr(self._lib, init_name)(*init_args)
                if code != 0:
                    self._lib.kinect_disconnect()  # an init leaves an object behind
            check(init_name, code)
        except BaseException:
            _release()
            raise
        self._closed = False

    def call(self, name, *args, then=None):
        """Runs one library call, then then(library, code) if given (also when
        the call failed: for outputs that must be released either way), then
        raises the Error of the result code; returns what then returned."""
        with _call_lock:
            if self._closed:
                raise ValueError("the connection is closed")
            code = getattr(self._lib, name)(*args)
            result = then(self._lib, code) if then else None
        check(name, code)
        return result

    @property
    def closed(self):
        return self._closed

    def close(self):
        with _call_lock:
            if self._closed:
                return
            self._lib.kinect_disconnect()
            self._closed = True
        _release()


class Role:
    """What Render and Device share: the lifetime of their _connection, as a
    context manager or through close()."""

    def __enter__(self):
        return self

    def __exit__(self, *_exception):
        self.close()

    def close(self):
        self._connection.close()

    @property
    def closed(self):
        return self._connection.closed
