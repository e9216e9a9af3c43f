"""The render role: list, bind, unbind and fetch from a mediator."""
import ctypes

from .connection import Connection, Role
from .frame import copy_frame
from .records import SN_LENGTH, DecodedFrame
from .sn import sn_buffer, sn_text

_MAX_DEVICES = 255

# Options of the render extension (quorlane.h): replies with only the devices
# that have a frame this client was not sent, and frames carried as their
# devices uploaded them (inflated here). A mediator without the extension
# grants neither, and nothing changes.
NEW_FRAMES_ONLY = 0x1
AS_SENT = 0x2


class Render(Role):
    """A render client of the mediator at host:port.

    timeout (seconds, None: wait for ever) bounds the connect and every whole
    message; after a TimeoutError close this client, its stream may be out of
    step. Each call blocks until done; Ctrl-C during a call raises
    KeyboardInterrupt and closes this client. Use it as a context manager, or
    call close(). The process holds one Render or Device at a time.
    """

    def __init__(self, host, port, timeout=3.0, options=0):
        init = ("kinect_init_render_with", host.encode(), int(port), int(options)) if options \
            else ("kinect_init_render", host.encode(), int(port))
        self._connection = Connection(f"quorlane.Render({host!r}, {port})", timeout, *init)

    def granted(self):
        """The options the mediator granted: 0 until the first fetch has read its reply."""
        granted = ctypes.c_uint32(0)
        self._connection.call("kinect_render_options", ctypes.byref(granted))
        return granted.value

    def devices(self):
        """The SNs of the devices online at the mediator."""
        count = ctypes.c_uint8(0)
        sns = ctypes.create_string_buffer(_MAX_DEVICES * SN_LENGTH)
        self._connection.call("kinect_list_available_devices", ctypes.byref(count), sns)
        raw = sns.raw
        return [sn_text(raw[i * SN_LENGTH:(i + 1) * SN_LENGTH]) for i in range(count.value)]

    def bind(self, sn):
        """Asks for this device's frames only from now on."""
        self._connection.call("kinect_bind_device", sn_buffer(sn))

    def unbind(self):
        """Asks for every device's frames again."""
        self._connection.call("kinect_unbind_device")

    def fetch(self):
        """The latest frame of every device served, as a list of Frame; with
        NEW_FRAMES_ONLY granted, only the devices with a frame not fetched yet."""
        count = ctypes.c_uint8(0)
        array = ctypes.POINTER(DecodedFrame)()

        def copy_then_free(lib, code):
            try:
                if code != 0 or not array:
                    return []
                return [copy_frame(array[i]) for i in range(count.value)]
            finally:
                lib.kinect_free_devices_data(array)

        return self._connection.call("kinect_fetch_all_devices_data", ctypes.byref(count),
                                     ctypes.byref(array), False, then=copy_then_free)
