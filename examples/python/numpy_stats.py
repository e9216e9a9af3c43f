#!/usr/bin/env python3
"""Per-camera statistics of a mediator's frames with numpy.

    numpy_stats.py HOST PORT [--fetches N]

Fetches N times (10 by default, 10 a second) and prints per device: the
frames seen, the points of the last one (head and body), the bounding box
and the centroid in metres, the mean colour, and the mean distance from the
camera.
"""
import argparse
import sys
import time

import numpy

import quorlane


def describe(frame):
    if len(frame.points) == 0:
        return f"{frame.sn}: frame {frame.frame_index}, no points"
    low, high = frame.points.min(axis=0), frame.points.max(axis=0)
    distance = numpy.linalg.norm(frame.points, axis=1).mean()
    return "\n".join([
        f"{frame.sn}: frame {frame.frame_index}, {len(frame.points)} points "
        f"({frame.head_count} head, {frame.body_count} body)",
        f"  box      {numpy.array2string(low, precision=3)} .. "
        f"{numpy.array2string(high, precision=3)} m",
        f"  centroid {numpy.array2string(frame.points.mean(axis=0), precision=3)} m, "
        f"mean distance {distance:.3f} m",
        f"  colour   {numpy.array2string(frame.colors.mean(axis=0), precision=3)}",
    ])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("--fetches", type=int, default=10)
    options = parser.parse_args()

    latest, seen = {}, {}
    with quorlane.Render(options.host, options.port) as render:
        print("devices online:", ", ".join(render.devices()) or "none")
        for _ in range(options.fetches):
            for frame in render.fetch():
                seen.setdefault(frame.sn, set()).add(frame.frame_index)
                latest[frame.sn] = frame
            time.sleep(0.1)
    for sn in sorted(latest):
        print(describe(latest[sn]))
        print(f"  frames   {len(seen[sn])} distinct in {options.fetches} fetches")
    return 0 if latest else 1


if __name__ == "__main__":
    sys.exit(main())
