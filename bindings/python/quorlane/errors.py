"""Exceptions: one subclass of Error per result code of the library."""
import builtins


class Error(Exception):
    """A library call returned a result code other than KINECT_OK.

    code is the number, code_name its name in quorlane.h, function the call.
    """

    code = None
    code_name = None
    meaning = "unknown result code"

    def __init__(self, function, code=None):
        if code is not None:
            self.code = code
        self.function = function
        name = self.code_name or "an unknown code"
        super().__init__(f"{function} returned {self.code} ({name}: {self.meaning})")


class SendError(Error):
    code, code_name, meaning = 1, "KINECT_ERR_SEND", "a send call failed"


class RecvError(Error):
    code, code_name, meaning = 2, "KINECT_ERR_RECV", "a receive failed, or the peer closed early"


class SyncError(Error):
    code, code_name, meaning = 3, "KINECT_ERR_SYNC", "a frame header lacks its sync bytes"


class DecompressError(Error):
    code, code_name, meaning = 4, "KINECT_ERR_DECOMPRESS", "LZ4 decompression failed"


class NoDeviceError(Error):
    code, code_name, meaning = 5, "KINECT_ERR_NO_DEVICE", "no such fetched device"


class StartupError(Error):
    code, code_name, meaning = (8, "KINECT_ERR_STARTUP",
                                "socket start-up, name resolution, socket creation or "
                                "allocation failed")


class BindError(Error):
    code, code_name, meaning = 9, "KINECT_ERR_BIND", "binding the listening socket failed"


class ListenError(Error):
    code, code_name, meaning = 10, "KINECT_ERR_LISTEN", "listening failed"


class ConnectError(Error):
    code, code_name, meaning = 11, "KINECT_ERR_CONNECT", "no address of the mediator accepted"


class NoObjectError(Error):
    code, code_name, meaning = 12, "KINECT_ERR_NO_OBJECT", "no connection object"


class FrameTooLargeError(Error):
    code, code_name, meaning = (13, "KINECT_ERR_FRAME_TOO_LARGE",
                                "frame larger than the frame capacity")


class NoMemoryError(Error):
    code, code_name, meaning = 14, "KINECT_ERR_NO_MEMORY", "memory ran out inside the call"


class TimeoutError(Error, builtins.TimeoutError):
    code, code_name, meaning = (15, "KINECT_ERR_TIMEOUT",
                                "a message did not move within its deadline")


class RoleError(RuntimeError):
    """A second Render or Device while one is open: the library keeps one
    connection object per process."""


class LibraryNotFoundError(OSError):
    """The shared library could not be loaded from any of the places tried."""


_BY_CODE = {cls.code: cls for cls in Error.__subclasses__()}


def check(function, code):
    """Raises the Error subclass of code unless it is 0 (KINECT_OK)."""
    if code != 0:
        cls = _BY_CODE.get(code, Error)
        raise cls(function, code)
