#!/usr/bin/env python3
"""The A-B link of a relay tree, measured between two sites in network
namespaces (tests/relay_tree/sites.py): site A a mediator and four cameras
at 30 fps (200,000 points, about 1.8 MB a frame), site B render clients at
30 fetches a second, either straight to A over the link or through B's
mediator relaying A (--upstream).

For 1 and 4 viewers at B, each way: the bytes per second on the link, the
frames that reached B against those A's cameras sent while the viewers ran,
the CPU of B's mediator. Then the latency one hop adds: a probe at B fetches
the same camera from A (over the link) and from B's mediator, both held
fetches, and times when each frame index first arrives by either road.

Root only. Run from a build with the host programs:

    bench/relay_tree_bench.py --build build [--seconds 8]
"""
import argparse
import os
import re
import socket
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "relay_tree"))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "support"))
from driver import read_text, wait_for  # noqa: E402
from sites import ADDRESS_A, SNS, Sites  # noqa: E402
from network_sites import why_not_runnable  # noqa: E402

FPS = 30


def tree_cpu_seconds(pid):
    """User and system CPU of pid and every process below it, those that
    ended and were waited for included."""
    ticks = os.sysconf("SC_CLK_TCK")
    total, pending = 0.0, [pid]
    while pending:
        current = pending.pop()
        try:
            with open(f"/proc/{current}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += sum(int(field) for field in fields[11:15]) / ticks  # utime .. cstime
            with open(f"/proc/{current}/task/{current}/children") as children:
                pending += [int(child) for child in children.read().split()]
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total


def delivered(sites, viewers):
    """Distinct frames that reached the viewers, and the frames the cameras
    sent over the same index ranges."""
    got = sent = 0
    for viewer in viewers:
        indices = {}
        for line in read_text(sites.path(viewer + ".trace")).splitlines():
            fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
            if line.startswith("frame "):
                indices.setdefault(fields["sn"], set()).add(int(fields["index"]))
        for seen in indices.values():
            got += len(seen)
            sent += max(seen) - min(seen) + 1
    return got, sent


def view(sites, server, count, seconds, mediator_pid=None):
    """count render clients at B fetching from server (HOST:PORT) for
    seconds: the link's MB/s, frames got and sent, and the cores of B's
    mediator when its pid is given."""
    viewers = [f"viewer_{server}_{count}_{n}" for n in range(count)]
    cpu_before = tree_cpu_seconds(mediator_pid) if mediator_pid else 0.0
    bytes_before, started = sites.link_bytes(), time.monotonic()
    for viewer in viewers:
        sites.start("b", viewer, [sites.programs.render, "--server", server, "--quiet",
                                  "--fps", str(FPS), "--frames", str(int(seconds * FPS)),
                                  "--trace", sites.path(viewer + ".trace")])
    for viewer in viewers:
        sites.finish(viewer, deadline=seconds * 3 + 30)
    elapsed = time.monotonic() - started
    link = (sites.link_bytes() - bytes_before) / elapsed / 1e6
    cores = (tree_cpu_seconds(mediator_pid) - cpu_before) / elapsed if mediator_pid else None
    got, sent = delivered(sites, viewers)
    return link, got, sent, cores


# ---- The latency probe, run inside site B ------------------------------------

def receive_exactly(peer, length):
    data = bytearray(length)
    view_ = memoryview(data)
    got = 0
    while got < length:
        chunk = peer.recv_into(view_[got:])
        if chunk == 0:
            raise ConnectionError("closed")
        got += chunk
    return data


def bound_render(host, port, sn):
    peer = socket.create_connection((host, port), timeout=10)
    peer.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    peer.sendall(bytes([2]) + bytes(13) + bytes([3]) + sn.encode().ljust(12, b"\0"))
    return peer


def fetch_index(peer):
    """Command 1 on a bound render connection: the frame index, or None."""
    peer.sendall(bytes([1]))
    index = None
    for _ in range(receive_exactly(peer, 1)[0]):
        info = receive_exactly(peer, 21)
        size, index = struct.unpack("<II", info[13:21])
        receive_exactly(peer, size)
    return index


def probe(port_a, port_b, seconds):
    """Prints the median and 90th percentile, in ms, of how much later each
    frame index reached B's mediator than A's."""
    import threading
    first_seen = {"a": {}, "b": {}}
    end = time.monotonic() + seconds

    def watch(road, host, port):
        peer = bound_render(host, port, SNS[0])
        while time.monotonic() < end:
            index = fetch_index(peer)
            if index is not None:
                first_seen[road].setdefault(index, time.monotonic())
    roads = [threading.Thread(target=watch, args=("a", ADDRESS_A, port_a)),
             threading.Thread(target=watch, args=("b", "127.0.0.1", port_b))]
    for road in roads:
        road.start()
    for road in roads:
        road.join()
    added = sorted((first_seen["b"][i] - first_seen["a"][i]) * 1e3
                   for i in first_seen["a"] if i in first_seen["b"])
    print(f"{statistics.median(added):.1f} {added[int(len(added) * 0.9)]:.1f} {len(added)}")


# ---- The runs ------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--probe", nargs=2, type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.probe:
        probe(*options.probe, options.seconds)
        return 0
    reason = why_not_runnable()
    if reason:
        print("cannot run:", reason)
        return 1
    tools = os.path.join(options.build, "tools")
    programs = argparse.Namespace(**{name: os.path.abspath(os.path.join(tools, "quorlane-" + name))
                                     for name in ("mediator", "device", "render")})
    seconds = options.seconds
    with Sites(programs) as sites:
        port_a = sites.mediator("a", "mediator_a")
        sites.cameras(port_a, "--fps", str(FPS))
        time.sleep(2)
        rows = []
        for count in (1, 4):
            rows.append(("direct to A", count, *view(sites, f"{ADDRESS_A}:{port_a}", count,
                                                     seconds)))
        port_b = sites.mediator("b", "mediator_b", "--upstream", f"{ADDRESS_A}:{port_a}")
        wait_for(lambda: re.search(r"reachable, 4 devices, [1-9]", sites.err("mediator_b")),
                 "site B to relay the cameras")
        mediator_b = sites.processes["mediator_b"].pid
        idle_before, idle_at = tree_cpu_seconds(mediator_b), time.monotonic()
        time.sleep(seconds / 2)
        idle = (tree_cpu_seconds(mediator_b) - idle_before) / (time.monotonic() - idle_at)
        for count in (1, 4):
            rows.append(("relayed by B", count, *view(sites, f"127.0.0.1:{port_b}", count,
                                                      seconds, mediator_b)))
        latency = subprocess.run(
            ["ip", "netns", "exec", sites.site["b"], sys.executable, os.path.abspath(__file__),
             "--seconds", str(seconds), "--probe", str(port_a), str(port_b)],
            capture_output=True, text=True, timeout=seconds * 3 + 30).stdout.split()
    report(rows, idle, latency)
    return 0


def report(rows, idle, latency):
    print("| viewers at B | road | A-B link MB/s | x one viewer's | frames at B / sent at A | "
          "B mediator cores |")
    print("|---|---|---|---|---|---|")
    single = {road: link for road, count, link, *_ in rows if count == 1}
    for road, count, link, got, sent, cores in rows:
        cores_text = "-" if cores is None else f"{cores:.2f}"
        print(f"| {count} | {road} | {link:.1f} | {link / single[road]:.2f} | "
              f"{got}/{sent} = {got / max(sent, 1):.3f} | {cores_text} |")
    print(f"B's mediator relaying with no viewer: {idle:.2f} cores")
    if len(latency) == 3:
        print(f"latency one hop adds: median {latency[0]} ms, 90th percentile {latency[1]} ms "
              f"over {latency[2]} frames")


if __name__ == "__main__":
    sys.exit(main())
