"""The programs of a quorlane-view scenario: a mediator on a free loopback
port, synthetic devices, and viewers; each one's standard error in a file of
a scratch folder, for waits and checks. Everything is killed on close()."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from driver import Failure, Programs, wait_for  # noqa: E402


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


def program_arguments():
    import argparse
    parser = argparse.ArgumentParser()
    for name in ("mediator", "device", "view"):
        parser.add_argument("--" + name, required=True)
    return parser.parse_args()


def run_scenario(scenario):
    """Runs scenario(programs) with the programs of the command line; on a
    failure their last lines are shown and the driver exits with it."""
    scene = ViewPrograms(program_arguments())
    try:
        scenario(scene)
    except Failure as failure:
        scene.dump()
        sys.exit(f"FAILED: {failure}")
    finally:
        scene.close()
