"""The library's log lines into Python's logging, logger "quorlane"."""
import ctypes
import logging

logger = logging.getLogger("quorlane")

# KinectLogHandler: void (*)(void* context, const char* line)
LOG_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)


def _forward(_context, line):
    # Runs inside a library call: nothing may escape back into C.
    try:
        logger.info("%s", line.decode("utf-8", "backslashreplace"))
    except Exception:  # noqa: BLE001 - a lost log line is better than a crash
        pass


_handler = LOG_HANDLER(_forward)  # module-level: alive as long as the library


def route_log(lib):
    lib.kinect_set_log_handler(_handler, None)
