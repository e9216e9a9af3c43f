#!/usr/bin/env python3
"""Installs a Quorlane build into a fresh prefix and runs the installed programs.

The programs must find the installed library through their own run path: no
LD_LIBRARY_PATH is set, and the library that the loader picks must be the one
under the prefix (not, say, an older one in /usr/local/lib). Then an installed
mediator, device and render client relay a few verified frames on loopback.

    installed_programs.py --cmake CMAKE --build-dir DIR --work-dir DIR \
                          --bindir bin --libdir lib
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from driver import (  # noqa: E402
    DEADLINE, Failure, check, listening_port, print_error_tails, read_text, run_scenario,
    start_program)

SN = "000000000001"
PROGRAMS = ("quorlane-mediator", "quorlane-device", "quorlane-render")


def environment_without_library_path():
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    return env


def check_loads_library_from(program, libdir, env):
    """The loader resolves libquorlane for program inside libdir."""
    listing = subprocess.run(["ldd", program], capture_output=True, text=True, env=env,
                             timeout=DEADLINE).stdout
    found = re.search(r"libquorlane\.so\S* => (/\S+)", listing)
    check(found is not None, f"{program} does not find libquorlane:\n{listing}")
    loaded = os.path.realpath(found.group(1))
    check(os.path.dirname(loaded) == os.path.realpath(libdir),
          f"{program} loads {loaded}, not the library installed in {libdir}")


class Relay:
    """The installed programs running against each other, their files, and their clean-up."""

    def __init__(self, bindir, work, env):
        self.bindir, self.work, self.env = bindir, work, env
        self.processes = {}

    def path(self, name):
        return os.path.join(self.work, name)

    def start(self, name, program, *arguments):
        self.processes[name] = start_program([os.path.join(self.bindir, program), *arguments],
                                             self.path(name + ".err"), cwd=self.work,
                                             env=self.env)

    def mediator_port(self):
        return listening_port(lambda: read_text(self.path("mediator.err")),
                              self.processes["mediator"], "the installed mediator")

    def finish(self, name):
        try:
            return self.processes[name].wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failure(f"the installed {name} did not finish")

    def close(self, failed):
        for process in self.processes.values():
            if process.poll() is None:
                process.kill()
                process.wait()
        if failed:
            print_error_tails(lambda name: read_text(self.path(name + ".err")), self.processes, 15)


def relay_frames(relay):
    """Installed device -> installed mediator -> installed render client, frames verified."""
    relay.start("mediator", "quorlane-mediator", "--port", "0", "--listen", "127.0.0.1",
                "--log", relay.path("mediator.log"))
    server = f"127.0.0.1:{relay.mediator_port()}"
    relay.start("device", "quorlane-device", "--server", server, "--sn", SN, "--points", "20000",
                "--fps", "30", "--frames", "90", "--log", relay.path("device.log"))
    relay.start("render", "quorlane-render", "--server", server, "--fps", "30", "--frames", "45",
                "--verify", "--log", relay.path("render.log"),
                "--summary", relay.path("render.summary"))
    check(relay.finish("render") == 0, "the installed render client failed or saw damaged frames")
    check(relay.finish("device") == 0, "the installed device failed")
    summary = read_text(relay.path("render.summary"))
    found = re.search(rf"^sn={SN} frames=(\d+) .*verified=(\d+) mismatched=0$", summary, re.M)
    check(found is not None, f"no clean line for {SN} in the render summary:\n{summary}")
    frames, verified = int(found.group(1)), int(found.group(2))
    check(frames >= 1 and verified == frames, f"{verified} of {frames} frames verified")
    print(f"installed programs relayed {frames} verified frames")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--cmake", "--build-dir", "--work-dir", "--bindir", "--libdir"):
        parser.add_argument(option, required=True)
    arguments = parser.parse_args()

    prefix = os.path.join(arguments.work_dir, "prefix")
    shutil.rmtree(arguments.work_dir, ignore_errors=True)
    os.makedirs(arguments.work_dir)
    subprocess.run([arguments.cmake, "--install", arguments.build_dir, "--prefix", prefix],
                   check=True, stdout=subprocess.DEVNULL, timeout=120)
    bindir = os.path.join(prefix, arguments.bindir)
    env = environment_without_library_path()

    def installed_programs_run(relay):
        """Each program loads the installed library, and they relay frames."""
        for program in PROGRAMS:
            check_loads_library_from(os.path.join(bindir, program),
                                     os.path.join(prefix, arguments.libdir), env)
        helped = subprocess.run([os.path.join(bindir, "quorlane-mediator"), "--help"],
                                capture_output=True, text=True, env=env, timeout=DEADLINE)
        check(helped.returncode == 0 and "--port" in helped.stdout + helped.stderr,
              f"installed quorlane-mediator --help exited {helped.returncode}: {helped.stderr}")
        relay_frames(relay)

    return run_scenario(installed_programs_run, Relay(bindir, arguments.work_dir, env))


if __name__ == "__main__":
    sys.exit(main())
