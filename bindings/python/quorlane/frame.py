"""A fetched frame, copied out of the library's memory into numpy arrays."""
from dataclasses import dataclass

import numpy

from .sn import sn_text

_EMPTY = numpy.zeros((0, 3), dtype=numpy.float32)
# The frames' axes are left-handed (z forward); negating z gives the
# right-handed axes of Open3D, PCL, MeshLab and three.js, seen unmirrored.
_TO_RIGHT_HANDED = numpy.array([1.0, 1.0, -1.0])


@dataclass(frozen=True)
class Frame:
    """One device's latest frame.

    points are x, y, z in metres (x to the right, y up, z forward from the
    camera), colors the three colour components in 0..1, both float32 N x 3
    with the head points first. decoded is False for a frame whose points
    the library did not decode (data type 0, or a malformed payload): it has
    no points.
    """

    sn: str
    data_type: int
    frame_index: int
    points: numpy.ndarray
    colors: numpy.ndarray
    head_count: int
    body_count: int
    decoded: bool

    @property
    def head_points(self):
        return self.points[:self.head_count]

    @property
    def head_colors(self):
        return self.colors[:self.head_count]

    @property
    def body_points(self):
        return self.points[self.head_count:]

    @property
    def body_colors(self):
        return self.colors[self.head_count:]

    def right_handed_points(self):
        """The points as float64 N x 3 (x, y, -z): x right, y up, z toward
        the camera, the axes of right-handed tools."""
        return self.points * _TO_RIGHT_HANDED

    def to_open3d(self):
        """An open3d.geometry.PointCloud of the frame: its right-handed
        points and its colours, both float64 (Open3D copies float64 at once,
        and converts float32 slowly). Needs the open3d module."""
        import open3d  # only this method needs it
        cloud = open3d.geometry.PointCloud()
        cloud.points = open3d.utility.Vector3dVector(self.right_handed_points())
        cloud.colors = open3d.utility.Vector3dVector(self.colors.astype(numpy.float64))
        return cloud


def copy_frame(record):
    """A Frame holding copies of a KinectDecodedFrame's contents."""
    head, body = record.vertexNum, record.secondaryVertexNum
    if record.vertices:
        floats = numpy.ctypeslib.as_array(record.vertices, shape=((head + body) * 6,))
        floats = floats.reshape(-1, 6)
        points, colors = floats[:, :3].copy(), floats[:, 3:].copy()
    else:
        points, colors = _EMPTY, _EMPTY
    return Frame(sn=sn_text(record.deviceSN), data_type=record.dataType,
                 frame_index=record.frameIndex, points=points, colors=colors,
                 head_count=head if record.vertices else 0,
                 body_count=body if record.vertices else 0,
                 decoded=bool(record.vertices))
