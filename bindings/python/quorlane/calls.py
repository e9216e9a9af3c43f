"""Library calls on a thread of their own, waited for in short slices.

Python runs a signal's handler (Ctrl-C's KeyboardInterrupt) in the main thread
between bytecodes only; a thread blocked inside a ctypes call never gets
there, and the library retries a receive or send that a signal interrupts.
So each connection makes its library calls on a worker thread while the
calling thread waits in slices of SLICE_S, and an exception raised by a
handler reaches the caller within one slice.
"""
import queue
import threading

SLICE_S = 0.1


def acquire(lock):
    """lock.acquire() in slices: a lock's wait without a time limit is not
    interrupted by Ctrl-C on Windows."""
    while not lock.acquire(timeout=SLICE_S):
        pass


class PendingCall:
    """One function run on the worker; its result, or the exception it raised."""

    def __init__(self, function):
        self._function = function
        self._done = threading.Event()
        self._result = None
        self._error = None

    def run(self):
        try:
            self._result = self._function()
        except BaseException as error:  # noqa: BLE001 - handed to the caller by result()
            self._error = error
        self._done.set()

    def done(self):
        return self._done.is_set()

    def wait(self, limit_s=None):
        """Waits in slices until the call has returned, or for at most
        limit_s; True when it has returned."""
        waited = 0.0
        while not self._done.wait(SLICE_S):
            waited += SLICE_S
            if limit_s is not None and waited >= limit_s:
                return False
        return True

    def result(self):
        """What the function returned; raises what it raised."""
        if self._error is not None:
            raise self._error
        return self._result


class Worker:
    """A daemon thread that runs the calls given to start() one at a time, in
    order, until stop()."""

    def __init__(self):
        self._calls = queue.SimpleQueue()
        threading.Thread(target=self._serve, name="quorlane-calls", daemon=True).start()

    def _serve(self):
        for call in iter(self._calls.get, None):
            call.run()

    def start(self, function):
        call = PendingCall(function)
        self._calls.put(call)
        return call

    def stop(self):
        self._calls.put(None)
