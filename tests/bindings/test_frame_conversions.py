"""Frame's conversions for right-handed tools: the array and Open3D's cloud."""
import numpy
import open3d

from conftest import SceneFrame
from quorlane.frame import Frame


def frame_of(points, colors):
    points = numpy.asarray(points, dtype=numpy.float32).reshape(-1, 3)
    colors = numpy.asarray(colors, dtype=numpy.float32).reshape(-1, 3)
    return Frame(sn="000000000001", data_type=1, frame_index=7, points=points, colors=colors,
                 head_count=0, body_count=len(points), decoded=True)


def test_the_right_handed_axes_negate_z_only():
    # A point right of, above and ahead of the camera stays right and above,
    # and is in front of a right-handed camera looking down its -z.
    frame = frame_of([[0.25, 0.5, 2.0], [-1.0, -0.125, 0.75]], [[1, 0, 0], [0, 0, 1]])
    for points in (frame.right_handed_points(), numpy.asarray(frame.to_open3d().points)):
        assert points.dtype == numpy.float64
        assert points.tolist() == [[0.25, 0.5, -2.0], [-1.0, -0.125, -0.75]]
    assert frame.points[0].tolist() == [0.25, 0.5, 2.0], "the frame's own points changed"


def test_a_scene_frame_round_trips_through_open3d(tmp_path):
    scene = SceneFrame(61, 3, 20000)
    frame = frame_of(scene.points, scene.colors)
    cloud = frame.to_open3d()
    points, colors = numpy.asarray(cloud.points), numpy.asarray(cloud.colors)
    assert colors.dtype == numpy.float64
    back = (points * [1, 1, -1]).astype(numpy.float32)
    assert numpy.array_equal(back.view(numpy.uint32), frame.points.view(numpy.uint32))
    assert numpy.array_equal(colors.astype(numpy.float32), frame.colors)
    # And through a file Open3D writes and reads (float64 PLY keeps every bit).
    path = str(tmp_path / "frame.ply")
    assert open3d.io.write_point_cloud(path, cloud)
    read = open3d.io.read_point_cloud(path)
    assert numpy.array_equal(numpy.asarray(read.points), points)


def test_an_empty_frame_is_an_empty_cloud():
    frame = frame_of([], [])
    assert frame.right_handed_points().shape == (0, 3)
    assert not frame.to_open3d().has_points()
