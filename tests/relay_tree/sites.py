#!/usr/bin/env python3
"""Two sites in network namespaces of their own: site A runs a mediator and
four cameras, site B a mediator that relays A's cameras (--upstream) to four
render clients, each checking every frame bit for bit. The namespaces (A, B,
and a third that holds the bridge between them) are made here and removed on
every exit; traffic stays inside them.

Needs root and iproute2; without them it exits with 77 (skipped). The kernel
here has no netem, so the A-B link has no delay.

    sites.py --mediator M --device D --render R

bench/relay_tree_bench.py uses Sites to measure the A-B link.
"""
import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "support"))
from driver import check, listening_port, read_text, wait_for  # noqa: E402
from network_sites import NetworkSites, run_in_sites  # noqa: E402

SNS = [f"0000000000{n}" for n in (31, 32, 33, 34)]
ADDRESS_A, ADDRESS_B = "10.231.7.1", "10.231.7.2"


class Sites(NetworkSites):
    """Sites A and B, and the programs of the relay tree started in them."""

    def __init__(self, programs):
        super().__init__("qt", {"a": ADDRESS_A, "b": ADDRESS_B})
        self.programs = programs

    def mediator(self, site, name, *extra):
        process = self.start(site, name, [self.programs.mediator, "--port", "0", "--quiet",
                                          "--status-interval", "1", *extra])
        return listening_port(lambda: self.err(name), process, name)

    def cameras(self, port, *extra):
        for sn in SNS:
            self.start("a", "camera" + sn, [self.programs.device, "--server", f"127.0.0.1:{port}",
                                            "--sn", sn, "--quiet", *extra])

    def render(self, site, name, port, *extra):
        self.start(site, name, [self.programs.render, "--server", f"127.0.0.1:{port}", "--quiet",
                                "--summary", self.path(name + ".summary"), *extra])

    def link_bytes(self):
        """Bytes that site A has sent over the A-B link so far."""
        return super().link_bytes("a")


def summary_of(sites, name):
    devices = {}
    for line in read_text(sites.path(name + ".summary")).splitlines():
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        if "sn" in fields:
            devices[fields["sn"]] = fields
    return devices


# Frames of a few thousand points still span many TCP segments on the A-B
# link; ten a second keep four cameras, two mediators and four checking
# clients within two loaded cores, also under the sanitizers.
CAMERA = ("--points", "3000", "--fps", "10")
FETCHES = 20
# Only a guard against a hang: a loaded machine may check frames slowly.
VIEWERS_DEADLINE = 90


def two_sites(sites):
    port_a = sites.mediator("a", "mediator_a")
    sites.cameras(port_a, *CAMERA)
    port_b = sites.mediator("b", "mediator_b", "--upstream", f"{ADDRESS_A}:{port_a}")
    wait_for(lambda: re.search(r"upstream \S+: reachable, 4 devices, [1-9]",
                               sites.err("mediator_b")), "site B to relay the four cameras")
    viewers = [f"viewer{n}" for n in range(4)]
    for viewer in viewers:
        sites.render("b", viewer, port_b, "--verify", "--frames", str(FETCHES))
    for viewer in viewers:
        check(sites.finish(viewer, VIEWERS_DEADLINE) == 0,
              f"{viewer}: frames differed or the client failed")
        devices = summary_of(sites, viewer)
        for sn in SNS:
            check(sn in devices and int(devices[sn]["verified"]) > 0, f"{viewer}: no frame of {sn}")
            check(devices[sn]["mismatched"] == "0", f"{viewer}: damaged frames of {sn}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for program in ("mediator", "device", "render"):
        parser.add_argument("--" + program, required=True)
    programs = parser.parse_args()
    return run_in_sites(lambda: Sites(programs), two_sites)


if __name__ == "__main__":
    sys.exit(main())
