"""The device role: uploads point frames to a mediator."""
from .connection import Connection, Role
from .point_frame import encode_point_frame
from .sn import sn_buffer


class Device(Role):
    """A device of SN sn and data type data_type uploading to host:port.

    A render client decodes the points only of frames whose data type is not
    0. timeout (seconds, None: wait for ever) bounds the connect and every
    frame sent. Ctrl-C during a call raises KeyboardInterrupt and closes this
    device. Use it as a context manager, or call close(). The process holds
    one Render or Device at a time.
    """

    def __init__(self, host, port, sn, data_type=1, timeout=3.0):
        if not 0 <= data_type <= 255:
            raise ValueError(f"data_type is one byte, got {data_type}")
        self._next_index = 0
        self._connection = Connection(f"quorlane.Device({host!r}, {port}, {sn!r})", timeout,
                                      "kinect_init_device", host.encode(), int(port),
                                      sn_buffer(sn), data_type)

    def send(self, points, colors, head_count=None, frame_index=None, compress=False,
             body_param=0.0):
        """Uploads one frame; returns its frame index.

        points N x 3 in metres, colors N x 3 in 0..1 (see encode_point_frame);
        the first head_count points (all by default) are head points.
        frame_index defaults to one more than the last frame's, from 0;
        compress sends it LZ4-compressed.
        """
        frame = encode_point_frame(points, colors, head_count, body_param)
        index = self._next_index if frame_index is None else int(frame_index)
        if not 0 <= index <= 0xFFFFFFFF:
            raise ValueError(f"frame_index is 32 bits, got {index}")
        self._connection.call("kinect_send_frame_data", frame, len(frame), index,
                              1 if compress else 0)
        self._next_index = (index + 1) & 0xFFFFFFFF
        return index
