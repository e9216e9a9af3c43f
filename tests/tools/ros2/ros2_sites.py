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
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "support"))
from driver import (  # noqa: E402
    Failure, check, listening_port, read_text, start_program, wait_for)

SKIPPED = 77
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


def ip(*args):
    subprocess.run(["ip", *args], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)


def why_not_runnable():
    if os.geteuid() != 0:
        return "network namespaces need root"
    if shutil.which("ip") is None:
        return "no ip command (iproute2)"
    return None


class Sites:
    """The namespaces, their bridge, the programs started in them, and the
    clean-up of all of it."""

    def __init__(self, args, names=("a", "b", "c")):
        self.args = args
        self.addresses = addresses(names)
        self.prefix = f"qr{os.getpid() % 100000}"
        self.bridge = self.prefix + "br"
        self.dir = tempfile.mkdtemp(prefix="quorlane-ros2-sites-")
        self.processes = {}
        self.made = []
        self.env = dict(os.environ, CYCLONEDDS_URI=SITE_DDS)

    def __enter__(self):
        try:
            self._make_network()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *failure):
        self.close()

    def _make_network(self):
        for namespace in (self.bridge, *(self.prefix + site for site in self.addresses)):
            ip("netns", "add", namespace)
            self.made.append(namespace)
        ip("-n", self.bridge, "link", "add", "br0", "type", "bridge")
        ip("-n", self.bridge, "link", "set", "br0", "up")
        for site, address in self.addresses.items():
            namespace, outer = self.prefix + site, f"{self.prefix}{site}x"
            ip("-n", self.bridge, "link", "add", outer, "type", "veth", "peer", "name", "eth0",
               "netns", namespace)
            ip("-n", self.bridge, "link", "set", outer, "master", "br0", "up")
            ip("-n", namespace, "addr", "add", address + "/24", "dev", "eth0")
            ip("-n", namespace, "link", "set", "eth0", "up")
            ip("-n", namespace, "link", "set", "lo", "up")
            ip("-n", namespace, "route", "add", "224.0.0.0/4", "dev", "eth0")

    def close(self):
        for process in self.processes.values():
            if process.poll() is None:
                process.kill()
                process.wait()
        for namespace in reversed(self.made):
            subprocess.run(["ip", "netns", "del", namespace], stdin=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=10, check=False)
        self.made.clear()
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def err(self, name):
        return read_text(self.path(name + ".err"))

    def start(self, site, name, argv):
        self.processes[name] = start_program(["ip", "netns", "exec", self.prefix + site, *argv],
                                             self.path(name + ".err"), cwd=self.dir, env=self.env)
        return self.processes[name]

    def link_bytes(self, site):
        """Bytes that site has sent towards the bridge so far."""
        out = subprocess.run(["ip", "-n", self.bridge, "-j", "-s", "link", "show", "dev",
                              f"{self.prefix}{site}x"], check=True, capture_output=True,
                             text=True, timeout=10).stdout
        return json.loads(out)[0]["stats64"]["rx"]["bytes"]

    def finish(self, name):
        try:
            return self.processes[name].wait(timeout=LISTEN_SECONDS + 20)
        except subprocess.TimeoutExpired:
            raise Failure(f"{name} did not finish")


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
    reason = why_not_runnable()
    if reason:
        print("SKIPPED:", reason)
        return SKIPPED
    failed = True
    try:
        with Sites(args) as sites:
            try:
                three_sites(sites)
                failed = False
            finally:
                if failed:
                    for name in sites.processes:
                        print(f"---- {name} standard error (last lines)")
                        print("\n".join(sites.err(name).splitlines()[-10:]))
    except (Failure, subprocess.CalledProcessError) as failure:
        print("FAILED:", failure, getattr(failure, "stderr", "") or "")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
