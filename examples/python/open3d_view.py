#!/usr/bin/env python3
"""A live Open3D window of every camera's point cloud at a mediator.

    open3d_view.py HOST PORT            a window, updated about 30 times a second
    open3d_view.py HOST PORT --png FILE one frame of every camera into FILE, no window

The window shows each frame's Frame.to_open3d(): the binding's right-handed
points (z negated, see bindings/python/README.md), not mirrored.

--png needs no display: Open3D's own renderers need a window system or EGL,
so the picture is drawn here with numpy (each point projected through a
pinhole camera at the origin, nearest point wins) and written with
open3d.io.write_image.
"""
import argparse
import sys
import time

import numpy
import open3d

import quorlane

WIDTH, HEIGHT = 640, 480
FOCAL = 525.0  # pixels: about 63 degrees across


def fetch_cloud(render):
    """Every device's latest frame in one array of points and one of colours."""
    frames = render.fetch()
    points = [frame.points for frame in frames]
    colors = [frame.colors for frame in frames]
    if not frames:
        return numpy.zeros((0, 3), numpy.float32), numpy.zeros((0, 3), numpy.float32)
    return numpy.concatenate(points), numpy.concatenate(colors)


def fetch_open3d_cloud(render):
    """Every device's latest frame in one Open3D cloud, right-handed."""
    cloud = open3d.geometry.PointCloud()
    for frame in render.fetch():
        cloud += frame.to_open3d()
    return cloud


def look_from_the_camera(window, points):
    view = window.get_view_control()
    view.set_lookat(points.mean(axis=0).astype(numpy.float64))
    view.set_front([0.0, 0.0, 1.0])  # from the cloud back toward the camera
    view.set_up([0.0, 1.0, 0.0])


def draw_picture(points, colors):
    """An HEIGHT x WIDTH x 3 uint8 picture seen from the camera, x to the right, y up."""
    picture = numpy.zeros((HEIGHT, WIDTH, 3), numpy.uint8)
    ahead = points[:, 2] > 0.05
    points, colors = points[ahead], colors[ahead]
    column = numpy.round(WIDTH / 2 + FOCAL * points[:, 0] / points[:, 2]).astype(int)
    row = numpy.round(HEIGHT / 2 - FOCAL * points[:, 1] / points[:, 2]).astype(int)
    inside = (column >= 0) & (column < WIDTH) & (row >= 0) & (row < HEIGHT)
    column, row, depth = column[inside], row[inside], points[inside, 2]
    colors = colors[inside]
    farthest_first = numpy.argsort(-depth)  # later writes win: the nearest stays
    picture[row[farthest_first], column[farthest_first]] = numpy.round(
        colors[farthest_first] * 255).astype(numpy.uint8)
    return picture


def write_png(render, path):
    end = time.monotonic() + 10
    points, colors = fetch_cloud(render)
    while len(points) == 0 and time.monotonic() < end:
        time.sleep(0.1)
        points, colors = fetch_cloud(render)
    if len(points) == 0:
        print("open3d_view: no frame with points within 10 s", file=sys.stderr)
        return 1
    image = open3d.geometry.Image(numpy.ascontiguousarray(draw_picture(points, colors)))
    if not open3d.io.write_image(path, image):
        print(f"open3d_view: cannot write {path}", file=sys.stderr)
        return 1
    print(f"open3d_view: {len(points)} points drawn into {path}")
    return 0


def show_window(render):
    window = open3d.visualization.Visualizer()
    if not window.create_window("Quorlane", WIDTH, HEIGHT):
        print("open3d_view: no window (no display?); try --png FILE", file=sys.stderr)
        return 1
    cloud = open3d.geometry.PointCloud()
    added = False
    while True:
        fetched = fetch_open3d_cloud(render)
        if fetched.has_points():
            cloud.points, cloud.colors = fetched.points, fetched.colors
            if added:
                window.update_geometry(cloud)
            else:
                window.add_geometry(cloud)
                look_from_the_camera(window, numpy.asarray(cloud.points))
                added = True
        if not window.poll_events():
            break
        window.update_renderer()
        time.sleep(1 / 30)
    window.destroy_window()
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("--png", metavar="FILE", help="draw one frame into FILE and exit")
    options = parser.parse_args()
    with quorlane.Render(options.host, options.port) as render:
        return write_png(render, options.png) if options.png else show_window(render)


if __name__ == "__main__":
    sys.exit(main())
