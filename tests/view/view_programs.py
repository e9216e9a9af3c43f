"""The programs of a quorlane-view scenario: a mediator on a free loopback
port, synthetic devices, and viewers; each one's standard error in a file of
a scratch folder, for waits and checks. Everything is killed on close()."""
import argparse
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from driver import Failure, Programs, check, wait_for  # noqa: E402


class ViewPrograms(Programs):
    def __init__(self, programs):
        super().__init__("quorlane-view-scenario-")
        self.programs = programs

    def mediator(self):
        self.mediator_port = super().mediator(self.programs.mediator, "--quiet")

    def device(self, sn, *options):
        self.start(sn, [self.programs.device, "--server", f"127.0.0.1:{self.mediator_port}",
                        "--sn", sn, "--quiet", *options])

    def view(self, name, *options):
        """Starts a viewer on a free port; its port."""
        self.start(name, [self.programs.view, "--server", f"127.0.0.1:{self.mediator_port}",
                          "--http-port", "0", "--quiet", *options])
        return int(wait_for(lambda: re.search(r"serving the page at http://[\d.]+:(\d+)/",
                                              self.err(name)), f"{name}'s URL").group(1))


def program_arguments(names=("mediator", "device", "view")):
    """The programs named on the command line, one --NAME PATH each of names."""
    parser = argparse.ArgumentParser()
    for name in names:
        parser.add_argument("--" + name, required=True)
    return parser.parse_args()


def write_ply(path, points):
    """An ASCII PLY of points, each (x, y, z) written to the micrometre."""
    with open(path, "w") as f:
        f.write(f"ply\nformat ascii 1.0\nelement vertex {len(points)}\n"
                "property float x\nproperty float y\nproperty float z\nend_header\n")
        for point in points:
            f.write("%.6f %.6f %.6f\n" % point)


# The cameras of placed_cameras: the first placed by the matrix, the second not.
PLACED_SN, UNPLACED_SN = "000000000001", "000000000002"


def placed_cameras(run, programs, points, matrix):
    """A mediator of run (a driver Programs) and two cameras replaying points
    at 20 fps; extrinsics.json in run's folder places PLACED_SN by matrix and
    leaves UNPLACED_SN. The mediator's port."""
    write_ply(run.path("points.ply"), points)
    with open(run.path("extrinsics.json"), "w") as f:
        json.dump({PLACED_SN: matrix}, f)
    port = run.mediator(programs.mediator, "--quiet")
    for sn in (PLACED_SN, UNPLACED_SN):
        run.start(sn, [programs.device, "--server", f"127.0.0.1:{port}", "--sn", sn, "--fps", "20",
                       "--ply", run.path("points.ply"), "--quiet"])
    return port


def check_points(sn, got, expected, tolerance):
    """got holds as many points as expected, each within tolerance of its own."""
    check(len(got) == len(expected), f"{sn}: {len(got)} points, not {len(expected)}")
    for g, e in zip(got, expected):
        check(all(abs(a - b) < tolerance for a, b in zip(g, e)), f"{sn}: {g} is not {e}")


def run_with(run, scenario):
    """Runs scenario(run) and closes run (a driver Programs); on a failure the
    programs' last lines are shown and the driver exits with it."""
    try:
        scenario(run)
    except Failure as failure:
        run.dump()
        sys.exit(f"FAILED: {failure}")
    finally:
        run.close()


def run_scenario(scenario):
    """Runs scenario(programs) with the programs of the command line."""
    run_with(ViewPrograms(program_arguments()), scenario)
