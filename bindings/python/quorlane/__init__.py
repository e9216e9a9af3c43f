"""Quorlane from Python: render clients and devices over the C library.

    import quorlane
    with quorlane.Render("127.0.0.1", 5000) as render:
        for frame in render.fetch():
            print(frame.sn, frame.frame_index, frame.points.shape)

The library keeps one connection per process, so a process holds one Render
or one Device at a time (RoleError otherwise). Failed calls raise a subclass
of quorlane.Error named for the result code; Ctrl-C during a call raises
KeyboardInterrupt and closes the object. The library's log lines go to the
logging module's logger "quorlane" at level INFO.
"""
from .device import Device
from .errors import (BindError, ConnectError, DecompressError, Error, FrameTooLargeError,
                     LibraryNotFoundError, ListenError, NoDeviceError, NoMemoryError,
                     NoObjectError, RecvError, RoleError, SendError, StartupError, SyncError,
                     TimeoutError)
from .frame import Frame
from .library import library
from .point_frame import encode_point_frame
from .render import AS_SENT, NEW_FRAMES_ONLY, Render

__version__ = "1.0.0"


def library_version():
    """The loaded library's version text, "MAJOR.MINOR.PATCH"."""
    return library().kinect_version().decode()


__all__ = ["Render", "NEW_FRAMES_ONLY", "AS_SENT", "Device", "Frame", "encode_point_frame", "library_version", "Error",
           "SendError", "RecvError", "SyncError", "DecompressError", "NoDeviceError",
           "StartupError", "BindError", "ListenError", "ConnectError", "NoObjectError",
           "FrameTooLargeError", "NoMemoryError", "TimeoutError", "RoleError",
           "LibraryNotFoundError"]
