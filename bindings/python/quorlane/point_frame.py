"""The point frame a device uploads, from float positions and colours.

The encoding inverts a render client's decoding exactly: a position x in
metres becomes round(x * 1000) millimetres and a colour c becomes
round(c * 255), so frames fetched from the library and sent again arrive
with the same floats, bit for bit.
"""
import struct

import numpy

from .records import MAX_FRAME_POINTS

POINT = numpy.dtype([("position", "<i2", (3,)), ("colour", "u1", (3,))])
assert POINT.itemsize == 9  # KinectPoint


def _as_rows(name, values):
    rows = numpy.asarray(values, dtype=numpy.float64)
    if rows.ndim != 2 or rows.shape[1] != 3:
        raise ValueError(f"{name} must be N x 3, got shape {rows.shape}")
    return rows


def _rounded_within(name, unit, values, low, high):
    """values scaled by unit and rounded; ValueError naming the first one out
    of low..high (NaN included)."""
    scaled = numpy.rint(values * unit)
    bad = ~((scaled >= low) & (scaled <= high))
    if bad.any():
        row, column = numpy.argwhere(bad)[0]
        raise ValueError(f"{name}[{row}, {column}] = {values[row, column]!r} is outside "
                         f"{low / unit:g}..{high / unit:g}")
    return scaled


def encode_point_frame(points, colors, head_count=None, body_param=0.0):
    """The point frame's bytes: the first head_count points (all by default)
    as head points, the rest as body points.

    points: N x 3 metres, each within -32.768..32.767; colors: N x 3 in 0..1.
    """
    points, colors = _as_rows("points", points), _as_rows("colors", colors)
    count = len(points)
    if len(colors) != count:
        raise ValueError(f"{count} points but {len(colors)} colours")
    if count > MAX_FRAME_POINTS:
        raise ValueError(f"{count} points: a frame holds at most {MAX_FRAME_POINTS}")
    head = count if head_count is None else int(head_count)
    if not 0 <= head <= count:
        raise ValueError(f"head_count {head_count} is not within 0..{count}")
    records = numpy.empty(count, dtype=POINT)
    records["position"] = _rounded_within("points", 1000.0, points, -32768, 32767)
    records["colour"] = _rounded_within("colors", 255.0, colors, 0, 255)
    return b"".join([struct.pack("<I4x", head), records[:head].tobytes(),
                     struct.pack("<If", count - head, body_param), records[head:].tobytes()])


_METRES_PER_MILLIMETRE = numpy.float32(0.001)
_UNIT_PER_COLOUR_STEP = numpy.float32(0.003921569)


def decode_point_frame(data):
    """(points, colors) of a point frame's bytes as a render client gets
    them: float32 N x 3, metres and 0..1, head points first; None for bytes
    that do not hold the points their counts claim (bytes after the last
    point are ignored)."""
    data = memoryview(data)
    if len(data) < 8:
        return None
    (head,) = struct.unpack_from("<I", data)
    body_at = 8 + POINT.itemsize * head
    if head > MAX_FRAME_POINTS or len(data) < body_at + 8:
        return None
    (body,) = struct.unpack_from("<I", data, body_at)
    end = body_at + 8 + POINT.itemsize * body
    if head + body > MAX_FRAME_POINTS or len(data) < end:
        return None
    records = numpy.concatenate([numpy.frombuffer(data[8:body_at], dtype=POINT),
                                 numpy.frombuffer(data[body_at + 8:end], dtype=POINT)])
    points = records["position"].astype(numpy.float32) * _METRES_PER_MILLIMETRE
    colors = records["colour"].astype(numpy.float32) * _UNIT_PER_COLOUR_STEP
    return points, colors
