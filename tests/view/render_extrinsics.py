#!/usr/bin/env python3
"""quorlane-render --extrinsics: the PLY it writes holds each device's points
moved by that device's matrix; a device the file does not name keeps its own.

    render_extrinsics.py --mediator M --device D --render R
"""
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from driver import Programs, check, wait_for  # noqa: E402
from view_programs import (  # noqa: E402
    PLACED_SN, UNPLACED_SN, check_points, placed_cameras, program_arguments, run_with)

POINTS = [(0.1, 0.2, 1.5), (-0.5, 0.0, 2.0), (0.25, -0.75, 3.125)]  # exact in millimetres
# A quarter turn about y (x' = z, z' = -x), then 1 m along x and 2 m up.
MATRIX = [[0, 0, 1, 1], [0, 1, 0, 2], [-1, 0, 0, 0], [0, 0, 0, 1]]


def read_binary_ply(path):
    data = open(path, "rb").read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    count = int(re.search(rb"element vertex (\d+)", data[:end]).group(1))
    return [struct.unpack_from("<fff", data, end + 15 * i) for i in range(count)]


def check_placed_plys(run, programs):
    """The PLY files hold each camera's points placed; a file that is not
    extrinsics is refused."""
    path, start = run.path, run.start
    port = placed_cameras(run, programs, POINTS, MATRIX)
    for sn in (PLACED_SN, UNPLACED_SN):
        wait_for(lambda: f"device {sn} connected" in run.err("mediator"),
                 f"{sn} at the mediator")
    render = start("render", [programs.render, "--server", f"127.0.0.1:{port}", "--frames", "20",
                              "--ply", path("ply"), "--extrinsics", path("extrinsics.json"),
                              "--quiet"])
    check(render.wait(timeout=30) == 0, "quorlane-render failed: " + run.err("render"))
    for sn, expected in ((PLACED_SN, [(z + 1, y + 2, -x) for x, y, z in POINTS]),
                         (UNPLACED_SN, POINTS)):
        got = read_binary_ply(path(f"ply/{sn}.ply"))
        check_points(sn, got, expected, 1e-5)
    bad = subprocess.run([programs.render, "--server", f"127.0.0.1:{port}",
                          "--extrinsics", path("points.ply")], capture_output=True, text=True,
                         timeout=30)
    check(bad.returncode == 1 and "cannot read the extrinsics" in bad.stderr,
          f"a file that is not extrinsics was taken: {bad.returncode} {bad.stderr!r}")
    print("the PLY files hold the placed points")


def main():
    programs = program_arguments(("mediator", "device", "render"))
    run_with(Programs("quorlane-render-extrinsics-"), lambda run: check_placed_plys(run, programs))


if __name__ == "__main__":
    main()
