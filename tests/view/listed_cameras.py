#!/usr/bin/env python3
"""quorlane-view asks our mediator for replies of only the cameras with a new
frame: it keeps every camera the mediator lists, though a reply carries one or
two of them, so that the page never loses a camera between its frames; with
--plain, as before, every reply carries every camera.

    listed_cameras.py --mediator M --device D --view V
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from driver import check, wait_for  # noqa: E402
from view_programs import run_scenario  # noqa: E402

SNS = ["000000000031", "000000000032", "000000000033"]


def cameras_of_status_lines(scene, name):
    """The SNs of each of the viewer's status lines that follow a fetch."""
    lines = re.findall(r"fetch \d+, \d+ browsers.*", scene.err(name))
    return [set(re.findall(r"\| (\S+) #", line)) for line in lines]


def scenario(scene):
    scene.mediator()
    for sn in SNS:
        scene.device(sn, "--fps", "10", "--points", "2000")
    for name, options in (("view", []), ("plain", ["--plain"])):
        scene.view(name, "--fps", "100", *options)
    # The first line may come before every camera's first frame.
    wait_for(lambda: all(len(cameras_of_status_lines(scene, name)) >= 4
                         for name in ("view", "plain")), "four status lines of each viewer")
    for name in ("view", "plain"):
        lines = cameras_of_status_lines(scene, name)[1:]
        check(all(cameras == set(SNS) for cameras in lines),
              f"{name}: cameras of its status lines: {lines}")


if __name__ == "__main__":
    run_scenario(scenario)
