"""Sites in network namespaces of their own on one bridge, for the tests and
benches that need several machines: the namespaces (one per site and one that
holds the bridge), the programs started in them, and the clean-up of all of
it on every exit. Needs root and iproute2 (why_not_runnable says what is
missing; such a test exits with SKIPPED)."""
import json
import os
import shutil
import subprocess

from driver import Failure, Session, print_error_tails

SKIPPED = 77


def ip(*args):
    subprocess.run(["ip", *args], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)


def why_not_runnable():
    if os.geteuid() != 0:
        return "network namespaces need root"
    if shutil.which("ip") is None:
        return "no ip command (iproute2)"
    return None


class NetworkSites(Session):
    """addresses maps each site's name to its address on the bridge (/24).
    With multicast the sites route multicast over their link."""

    def __init__(self, prefix, addresses, multicast=False, env=None):
        super().__init__("quorlane-sites-", env=env)
        self.env = env
        self.prefix = f"{prefix}{os.getpid() % 100000}"
        self.addresses = addresses
        self.multicast = multicast
        self.bridge = self.prefix + "br"
        self.made = []

    def __enter__(self):
        try:
            self._make_network()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *failure):
        self.close()

    def namespace(self, site):
        return self.prefix + site

    def _make_network(self):
        for namespace in (self.bridge, *(self.namespace(site) for site in self.addresses)):
            ip("netns", "add", namespace)
            self.made.append(namespace)
        ip("-n", self.bridge, "link", "add", "br0", "type", "bridge")
        ip("-n", self.bridge, "link", "set", "br0", "up")
        for site, address in self.addresses.items():
            namespace, outer = self.namespace(site), self.outer_link(site)
            # Made inside the bridge's namespace, so that no interface ever
            # appears in the namespace the test runs in.
            ip("-n", self.bridge, "link", "add", outer, "type", "veth", "peer", "name", "eth0",
               "netns", namespace)
            ip("-n", self.bridge, "link", "set", outer, "master", "br0", "up")
            ip("-n", namespace, "addr", "add", address + "/24", "dev", "eth0")
            ip("-n", namespace, "link", "set", "eth0", "up")
            ip("-n", namespace, "link", "set", "lo", "up")
            if self.multicast:
                ip("-n", namespace, "route", "add", "224.0.0.0/4", "dev", "eth0")

    def outer_link(self, site):
        return f"{self.prefix}{site}x"

    def close(self):
        self.kill_all()
        for namespace in reversed(self.made):
            subprocess.run(["ip", "netns", "del", namespace], stdin=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=10, check=False)
        self.made.clear()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, site, name, argv):
        """argv started as name in the namespace of site."""
        return super().start(name, ["ip", "netns", "exec", self.namespace(site), *argv])

    def link_bytes(self, site):
        """Bytes that site has sent towards the bridge so far: what the
        bridge's end of its link received."""
        out = subprocess.run(["ip", "-n", self.bridge, "-j", "-s", "link", "show", "dev",
                              self.outer_link(site)], check=True, capture_output=True,
                             text=True, timeout=10).stdout
        return json.loads(out)[0]["stats64"]["rx"]["bytes"]


def run_in_sites(make_sites, scenario):
    """Runs scenario(sites) in the sites make_sites() gives, printing each
    program's last error lines after a failure; the exit code (SKIPPED where
    sites cannot be made, 1 after a failure)."""
    reason = why_not_runnable()
    if reason:
        print("SKIPPED:", reason)
        return SKIPPED
    failed = True
    try:
        with make_sites() as sites:
            try:
                scenario(sites)
                failed = False
            finally:
                if failed:
                    print_error_tails(sites.err, sites.processes, 10)
    except (Failure, subprocess.CalledProcessError) as failure:
        print("FAILED:", failure, getattr(failure, "stderr", "") or "")
    return 1 if failed else 0
