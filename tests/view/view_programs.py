"""The programs of a quorlane-view scenario: a mediator on a free loopback
port, synthetic devices, and viewers; each one's standard error in a file of
a scratch folder, for waits and checks. Everything is killed on close()."""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from driver import listening_port, read_text, start_program, wait_for  # noqa: E402


class ViewPrograms:
    def __init__(self, programs):
        self.programs = programs
        self.workdir = tempfile.mkdtemp(prefix="quorlane-view-scenario-")
        self.running = []
        self.names = []

    def err_path(self, name):
        return os.path.join(self.workdir, name + ".err")

    def err(self, name):
        return read_text(self.err_path(name))

    def start(self, name, argv):
        self.names.append(name)
        self.running.append(start_program(argv, self.err_path(name)))
        return self.running[-1]

    def mediator(self):
        process = self.start("mediator", [self.programs.mediator, "--port", "0", "--quiet"])
        self.mediator_port = listening_port(lambda: self.err("mediator"), process)

    def device(self, sn, *options):
        self.start(sn, [self.programs.device, "--server", f"127.0.0.1:{self.mediator_port}",
                        "--sn", sn, "--quiet", *options])

    def view(self, name, *options):
        """Starts a viewer on a free port; its port."""
        self.start(name, [self.programs.view, "--server", f"127.0.0.1:{self.mediator_port}",
                          "--http-port", "0", "--quiet", *options])
        return int(wait_for(lambda: re.search(r"serving the page at http://[\d.]+:(\d+)/",
                                              self.err(name)), f"{name}'s URL").group(1))

    def all_running(self):
        return all(p.poll() is None for p in self.running)

    def dump(self):
        for name in self.names:
            sys.stderr.write(f"--- {name}\n{self.err(name)[-3000:]}")

    def close(self):
        for process in self.running:
            process.kill()
            process.wait()


def program_arguments():
    import argparse
    parser = argparse.ArgumentParser()
    for name in ("mediator", "device", "view"):
        parser.add_argument("--" + name, required=True)
    return parser.parse_args()
