"""The process's one connection object, held by one Render or Device at a time.

The library keeps a single connection object per process: a second init would
replace the first one's. So a Render or Device claims it here, and a second
one while it is open raises RoleError. The connection's library calls run on
a worker thread of its own (see calls.py), one at a time under the
connection's lock, since the library takes none.

An exception that reaches a caller while its call runs (KeyboardInterrupt from
Ctrl-C) closes the connection: a half-sent request or a half-read reply cannot
be resumed. The library's socket is shut down, where it can be found, so that
the call returns at once; the library's object is destroyed and the role freed
as soon as the call has returned.
"""
import threading

from .calls import Worker, acquire
from .errors import RoleError, check
from .library import library
from .library_socket import LibrarySocket

# How long an interrupted caller waits for its call to end once the socket is
# shut down, so that the role is free when KeyboardInterrupt arrives.
_ENDING_S = 2.0

_claim_lock = threading.Lock()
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
    """Claims the role, sets the deadlines, runs the init; close() disconnects.
    Every library call of the connection, the disconnect included, runs on
    its worker, so that no two ever overlap."""

    def __init__(self, holder, timeout, init_name, *init_args):
        milliseconds = _timeout_ms(timeout)
        _claim(holder)
        try:
            self._lib = library()
            self._worker = Worker()
        except BaseException:
            _release()
            raise
        self._lock = threading.Lock()
        self._socket = LibrarySocket()
        self._closed = False
        self._ending = None  # the queued end of the library's object

        def init():
            self._lib.kinect_set_timeouts(milliseconds, milliseconds)
            return getattr(self._lib, init_name)(*init_args)

        try:
            code = self._wait_for(self._worker.start(init))
        except BaseException:
            self.close()
            raise
        if code != 0:
            self.close()  # an init leaves an object behind
        check(init_name, code)
        self._socket.init_returned()

    def call(self, name, *args, then=None):
        """Runs one library call, then then(library, code) if given (also when
        the call failed: for outputs that must be released either way), then
        raises the Error of the result code; returns what then returned."""
        def run():
            code = getattr(self._lib, name)(*args)
            return code, then(self._lib, code) if then else None

        acquire(self._lock)
        try:
            if self._closed:
                raise ValueError("the connection is closed")
            code, result = self._wait_for(self._worker.start(run))
        finally:
            self._lock.release()
        check(name, code)
        return result

    def _wait_for(self, pending):
        """The pending call's result. An exception while waiting for it
        closes the connection and goes on to the caller; when the call has
        returned or its socket could be shut down, the end is waited for."""
        try:
            pending.wait()
        except BaseException:
            ending_now = pending.done() or self._socket.shut_down()
            ending = self._end_soon()
            if ending_now:
                ending.wait(_ENDING_S)
            raise
        return pending.result()

    def _end_soon(self):
        """Closes this object and queues the end of the library's object
        behind the call that may still run; once."""
        self._closed = True
        if self._ending is None:
            self._ending = self._worker.start(self._end)
        return self._ending

    def _end(self):
        self._lib.kinect_disconnect()
        self._worker.stop()
        _release()

    @property
    def closed(self):
        return self._closed

    def close(self):
        acquire(self._lock)
        try:
            if self._closed:
                return
            ending = self._end_soon()
        finally:
            self._lock.release()
        ending.wait()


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
