#!/usr/bin/env python3
"""Three sites in network namespaces of their own on one bridge: site A runs a
mediator, two cameras and quorlane-ros2 publish; a subscriber at site B and
one at site C, told of no peer, find the publisher by DDS's own discovery
(multicast on the bridge) and each checks every camera's clouds point for
point and the placements on /tf_static. The namespaces (A, B, C and the one
holding the bridge) are made here and removed on every exit; DDS is given
each site's link to the bridge alone, so its traffic stays inside them.

Needs root and iproute2; without them it exits with 77 (skipped).

    ros2_sites.py --mediator M --device D --ros2 R --probe P --domain N
"""
import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "support"))
from driver import check, listening_port, wait_for  # noqa: E402
from network_sites import NetworkSites, run_in_sites  # noqa: E402

SNS = ["000000000001", "cam 1"]

def addresses(names):
    """Each site's address on the bridge."""
    return {name: f"10.231.9.{n + 1}" for n, name in enumerate(names)}

# Participants announce themselves every second rather than every 30 s, so a
# first announcement lost while a site starts delays discovery by a second.
SITE_DDS = ("<CycloneDDS><Domain><General><Interfaces><NetworkInterface name=\"eth0\"/>"
            "</Interfaces></General><Discovery><SPDPInterval>1s</SPDPInterval></Discovery>"
            "</Domain></CycloneDDS>")
EXTRINSICS = {"000000000001": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1],
              "cam 1": [0, 0, -1, 2, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1]}
# Only a guard against a hang.
LISTEN_SECONDS = 40


class Sites(NetworkSites):
    """The sites, multicast routed over their links, DDS told to use them."""

    def __init__(self, args, names=("a", "b", "c")):
        super().__init__("qr", addresses(names), multicast=True,
                         env=dict(os.environ, CYCLONEDDS_URI=SITE_DDS))
        self.args = args

    def finish(self, name, deadline=LISTEN_SECONDS + 20):
        return super().finish(name, deadline)


def three_sites(sites):
    args = sites.args
    process = sites.start("a", "mediator", [args.mediator, "--port", "0", "--quiet"])
    port = listening_port(lambda: sites.err("mediator"), process)
    with open(sites.path("extrinsics.json"), "w") as out:
        json.dump(EXTRINSICS, out)
    sites.start("a", "publish", [args.ros2, "publish", "--server", f"127.0.0.1:{port}",
                                 "--extrinsics", sites.path("extrinsics.json"),
                                 "--domain", str(args.domain), "--quiet"])
    wait_for(lambda: "published 2 placements" in sites.err("publish"), "the placements")
    listeners = ["listen_b", "listen_c"]
    for name in listeners:
        sites.start(name[-1], name, [args.probe, "listen", "--domain", str(args.domain),
                                     *[option for sn in SNS for option in ("--sn", sn)],
                                     "--frames", "5", "--seconds", str(LISTEN_SECONDS),
                                     "--extrinsics", sites.path("extrinsics.json")])
    # The cameras start after the subscribers, which look for their frames
    # from the first on.
    for n, sn in enumerate(SNS):
        sites.start("a", f"camera{n}", [args.device, "--server", f"127.0.0.1:{port}", "--sn", sn,
                                        "--points", "1500", "--fps", "4", "--quiet"])
    for name in listeners:
        check(sites.finish(name) == 0, f"{name}: {sites.err(name)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for program in ("--mediator", "--device", "--render", "--ros2", "--probe", "--node",
                    "--modules"):
        parser.add_argument(program)
    parser.add_argument("--domain", type=int, required=True)
    args = parser.parse_args()
    return run_in_sites(lambda: Sites(args), three_sites)


if __name__ == "__main__":
    sys.exit(main())
