#!/usr/bin/env python3
"""The latest frame wins all the way into the page: a page that takes a
frame only every 0.3 s gets, each time, a frame fetched moments before, with
the frames in between dropped, never a queue of old ones.

    slow_page.py --mediator M --device D --view V
"""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from driver import check  # noqa: E402
from bad_input import WebSocketPeer  # noqa: E402
from view_programs import run_scenario  # noqa: E402

FPS = 20
READ_EVERY = 0.3  # seconds the slow page spends on each frame
READS = 12
# Generous for a loaded two-core machine; a queue of frames on the way
# would age a frame by about READ_EVERY more on every read.
AGE_LIMIT_MS = 4 * READ_EVERY * 1000


def header(message):
    """(frame index, fetch time in ms since the epoch) of a frame message."""
    return struct.unpack_from("<I", message, 16)[0], struct.unpack_from("<d", message, 32)[0]


def scenario(scene):
    scene.mediator()
    # 450 KB frames, so that a queue of them in the sockets' buffers is
    # seconds long.
    scene.device("000000000001", "--fps", str(FPS), "--points", "50000")
    port = scene.view("view", "--fps", "40")
    slow = WebSocketPeer(port)
    ages, indices = [], []
    slow.first_frame()
    for _ in range(READS):
        time.sleep(READ_EVERY)
        index, fetched = header(slow.first_frame())
        ages.append(time.time() * 1000 - fetched)
        indices.append(index)
    slow.close()
    check(max(ages) <= AGE_LIMIT_MS,
          "the slow page got old frames: ages " + ", ".join(f"{a:.0f}" for a in ages) + " ms")
    # Each read takes a newer frame than the last; whether frames were
    # dropped in between depends on the camera's rate on this machine,
    # which the ages above already judge.
    check(all(b > a for a, b in zip(indices, indices[1:])),
          f"the slow page got a frame again or out of order: {indices}")
    check(scene.all_running(), "a program ended")
    print(f"a slow page got fresh frames: ages at most {max(ages):.0f} ms")


if __name__ == "__main__":
    run_scenario(scenario)
