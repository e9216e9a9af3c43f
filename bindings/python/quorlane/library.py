"""Finding and loading the shared library, and declaring the calls used."""
import ctypes
import ctypes.util
import os
import sys
import threading

from .errors import LibraryNotFoundError
from .log import LOG_HANDLER, route_log
from .records import DecodedFrame

LIBRARY_NAME = "quorlane.dll" if sys.platform == "win32" else "libquorlane.so"
SYSTEM_NAME = "quorlane.dll" if sys.platform == "win32" else "libquorlane.so.1"

_loaded = None
_loading = threading.Lock()


def _candidates():
    """(where, path) pairs in the order they are tried."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)
    yield "next to the package", here
    variable = os.environ.get("QUORLANE_LIBRARY")
    if variable:
        if os.path.isdir(variable):
            variable = os.path.join(variable, LIBRARY_NAME)
        yield "QUORLANE_LIBRARY", variable
    else:
        yield "QUORLANE_LIBRARY", None
    found = ctypes.util.find_library("quorlane") if sys.platform == "win32" else None
    yield "the system paths", found or SYSTEM_NAME


def _open():
    tried = []
    for where, path in _candidates():
        if path is None:
            tried.append(f"{where}: not set")
            continue
        if os.path.isabs(path) and not os.path.exists(path):
            tried.append(f"{where}: {path}: no such file")
            continue
        try:
            return ctypes.CDLL(path)
        except OSError as error:
            tried.append(f"{where}: {error}")
    raise LibraryNotFoundError("cannot load the Quorlane library; tried:\n  " +
                               "\n  ".join(tried) +
                               "\nSet QUORLANE_LIBRARY to the library's path, or install the "
                               "wheel that carries it (CMake target python-wheel).")


def _declare(lib):
    u8, u32, i32 = ctypes.c_uint8, ctypes.c_uint32, ctypes.c_int32
    calls = {
        "kinect_init_device": [ctypes.c_char_p, i32, ctypes.c_char_p, u8],
        "kinect_init_render": [ctypes.c_char_p, i32],
        "kinect_init_render_with": [ctypes.c_char_p, i32, u32],
        "kinect_render_options": [ctypes.POINTER(u32)],
        "kinect_disconnect": [],
        "kinect_set_timeouts": [i32, i32],
        "kinect_set_log_handler": [LOG_HANDLER, ctypes.c_void_p],
        "kinect_send_frame_data": [ctypes.c_char_p, u32, u32, u8],
        "kinect_list_available_devices": [ctypes.POINTER(u8), ctypes.c_char_p],
        "kinect_bind_device": [ctypes.c_char_p],
        "kinect_unbind_device": [],
        "kinect_fetch_all_devices_data": [ctypes.POINTER(u8),
                                          ctypes.POINTER(ctypes.POINTER(DecodedFrame)),
                                          ctypes.c_bool],
        "kinect_free_devices_data": [ctypes.POINTER(DecodedFrame)],
    }
    for name, argtypes in calls.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = i32
    lib.kinect_version.argtypes = []
    lib.kinect_version.restype = ctypes.c_char_p


def library():
    """The loaded library, declared and with its log routed to logging."""
    global _loaded
    with _loading:
        if _loaded is None:
            lib = _open()
            _declare(lib)
            route_log(lib)
            _loaded = lib
        return _loaded
