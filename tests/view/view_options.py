#!/usr/bin/env python3
"""quorlane-view's --max-points and --extrinsics, seen in the frames a
WebSocket peer receives: a device replays a PLY of known points, and the
message holds every k-th of them, moved by the device's matrix.

    view_options.py --mediator M --device D --view V
"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from driver import Programs, check, wait_for  # noqa: E402
from bad_input import WebSocketPeer  # noqa: E402
from view_programs import (  # noqa: E402
    PLACED_SN, UNPLACED_SN, check_points, placed_cameras, program_arguments, run_with)

# Six points, exact in millimetres; --max-points 3 keeps points 0, 2 and 4.
POINTS = [(0.001 * i, -0.5 + 0.25 * i, 1.0 + 0.5 * i) for i in range(6)]
MATRIX = [1, 0, 0, 0.5, 0, 0, -1, 0, 0, 1, 0, 2, 0, 0, 0, 1]  # y' = -z, z' = y + 2, x' = x + 0.5


def decoded(message):
    """(frame points, [(x, y, z) in metres]) of a frame message."""
    check(message[:4] == b"QLV1", "not a frame message")
    count, _, total = struct.unpack_from("<III", message, 20)
    return total, [tuple(v * 0.001 for v in struct.unpack_from("<hhh", message, 40 + 9 * i))
                   for i in range(count)]


def check_thinned_and_placed(run, programs):
    """Each camera's frames hold every other point, placed by its matrix."""
    path, start = run.path, run.start
    port = placed_cameras(run, programs, POINTS, MATRIX)
    start("view", [programs.view, "--server", f"127.0.0.1:{port}", "--http-port", "0",
                   "--max-points", "3", "--extrinsics", path("extrinsics.json"), "--quiet"])
    http_port = int(wait_for(lambda: re.search(r"serving the page at http://[\d.]+:(\d+)/",
                                               run.err("view")), "the URL").group(1))
    peer = WebSocketPeer(http_port)
    seen = {}
    while len(seen) < 2:
        message = peer.first_frame()
        seen[message[4:16].rstrip(b"\0").decode()] = decoded(message)
    peer.close()
    kept = [POINTS[i] for i in (0, 2, 4)]
    expected = {PLACED_SN: [(x + 0.5, -z, y + 2) for x, y, z in kept], UNPLACED_SN: kept}
    for sn, points in expected.items():
        total, got = seen[sn]
        check(total == len(POINTS), f"{sn}: the frame had {total} points")
        check_points(sn, got, points, 0.0006)
    print("thinned and placed as asked")


def main():
    programs = program_arguments()
    run_with(Programs("quorlane-view-options-"),
             lambda run: check_thinned_and_placed(run, programs))


if __name__ == "__main__":
    main()
