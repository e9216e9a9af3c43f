#!/usr/bin/env python3
"""quorlane-ros2 publish fanning four cameras out over DDS to 1, 2 and 4
subscriber sites, in network namespaces on one bridge
(tests/tools/ros2/ros2_sites.py): site A a mediator, four cameras at 30 fps
of 200,000 points and the publisher; at each subscriber site a subscriber on
Cyclone's C API (ros2_probe measure) taking every camera's topic. Best effort
and reliable. Then ingest's CPU per frame, taking one camera's topic into a
mediator at a subscriber site.

Measured per run: the publisher's CPU per camera frame published, the frames
each subscriber received against those published, the age of received
frames from the fetch (the cloud's stamp) to their receipt (median, p99),
and the bytes per second that left site A.

Root only. Run from a build with quorlane-ros2 and the tests:

    bench/ros2_bench.py --build build [--seconds 8]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "tools", "ros2"))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "support"))
from driver import listening_port, wait_for  # noqa: E402
from ros2_sites import Sites  # noqa: E402
from network_sites import why_not_runnable  # noqa: E402
from relay_tree_bench import tree_cpu_seconds  # noqa: E402

SNS = [f"0000000000{n}" for n in (41, 42, 43, 44)]
SUBSCRIBER_SITES = ["s1", "s2", "s3", "s4"]
DOMAIN = 61


class Programs:
    def __init__(self, build):
        self.mediator = os.path.join(build, "tools", "quorlane-mediator")
        self.device = os.path.join(build, "tools", "quorlane-device")
        self.ros2 = os.path.join(build, "tools", "ros2", "quorlane-ros2")
        self.probe = os.path.join(build, "tests", "tools", "ros2", "ros2_probe")


def published(sites, name):
    """Frames published so far, all topics, from the latest status line."""
    lines = [line for line in sites.err(name).splitlines() if "published" in line]
    return sum(int(n) for n in re.findall(r"(\d+) published", lines[-1])) if lines else 0


def status_count(sites, name, what):
    found = re.findall(r"(\d+) " + what, sites.err(name))
    return int(found[-1]) if found else 0


def start_cameras(sites):
    process = sites.start("a", "mediator", [sites.args.mediator, "--port", "0", "--quiet"])
    port = listening_port(lambda: sites.err("mediator"), process)
    for sn in SNS:
        sites.start("a", "camera" + sn, [sites.args.device, "--server", f"127.0.0.1:{port}",
                                         "--sn", sn, "--fps", "30", "--quiet"])
    return port


def run_measure(sites, site, seconds, reliable):
    argv = ["ip", "netns", "exec", sites.prefix + site, sites.args.probe, "measure",
            "--domain", str(DOMAIN), *[o for sn in SNS for o in ("--sn", sn)],
            "--seconds", str(seconds), *(["--reliable"] if reliable else [])]
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env=sites.env)


def start_publisher(sites, port, name, reliable):
    return sites.start("a", name, [sites.args.ros2, "publish", "--server", f"127.0.0.1:{port}",
                                   "--domain", str(DOMAIN), "--quiet",
                                   *(["--reliable"] if reliable else [])])


def row(sites, port, count, seconds, reliable):
    """count subscriber sites, started before the publisher and ending
    after it, so that they see every frame it publishes in its life."""
    probes = [run_measure(sites, site, seconds + 6, reliable)
              for site in SUBSCRIBER_SITES[:count]]
    time.sleep(1)
    name = f"publish_{'r' if reliable else 'b'}{count}"
    link0 = sites.link_bytes("a")
    publisher = start_publisher(sites, port, name, reliable)
    started = time.monotonic()
    time.sleep(seconds)
    cpu = tree_cpu_seconds(publisher.pid)
    span = time.monotonic() - started
    link = (sites.link_bytes("a") - link0) / span / 1e6
    publisher.terminate()
    publisher.wait(timeout=10)
    sent = published(sites, name)
    ratios, medians, p99s = [], [], []
    for probe in probes:
        out, _ = probe.communicate(timeout=seconds + 30)
        received = sum(int(n) for n in re.findall(r"received (\d+)", out))
        ages = re.search(r"age_ms (\S+) (\S+)", out)
        ratios.append(received / sent if sent else 0)
        medians.append(float(ages.group(1)))
        p99s.append(float(ages.group(2)))
    return {"sites": count, "qos": "reliable" if reliable else "best effort",
            "cpu_ms_per_frame": 1e3 * cpu / sent if sent else float("nan"),
            "published_per_s": sent / span, "delivered": (min(ratios), max(ratios)),
            "median_ms": statistics.median(medians), "p99_ms": max(p99s), "link_mb_s": link}


def ingest_cpu(sites, port, seconds):
    """ingest at site s1 taking camera 1's topic into a mediator there."""
    publisher = start_publisher(sites, port, "publish_for_ingest", False)
    process = sites.start("s1", "mediator_s1", [sites.args.mediator, "--port", "0", "--quiet"])
    local = listening_port(lambda: sites.err("mediator_s1"), process)
    ingest = sites.start("s1", "ingest", [sites.args.ros2, "ingest", "--domain", str(DOMAIN),
                                          "--topic", f"/quorlane/sn_{SNS[0]}/points",
                                          "--sn", SNS[0], "--server", f"127.0.0.1:{local}",
                                          "--quiet"])
    wait_for(lambda: status_count(sites, "ingest", "uploaded") > 0, "ingest's first frame")
    cpu0, up0 = tree_cpu_seconds(ingest.pid), status_count(sites, "ingest", "uploaded")
    time.sleep(seconds)
    cpu = tree_cpu_seconds(ingest.pid) - cpu0
    uploaded = status_count(sites, "ingest", "uploaded") - up0
    publisher.terminate()
    return 1e3 * cpu / uploaded if uploaded else float("nan"), uploaded / seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--seconds", type=float, default=8)
    options = parser.parse_args()
    reason = why_not_runnable()
    if reason:
        print("cannot run:", reason)
        return 1
    args = Programs(os.path.abspath(options.build))
    args.domain = DOMAIN
    rows = []
    with Sites(args, names=("a", *SUBSCRIBER_SITES)) as sites:
        port = start_cameras(sites)
        for reliable in (False, True):
            for count in (1, 2, 4):
                rows.append(row(sites, port, count, options.seconds, reliable))
                print(rows[-1], flush=True)
        ingest_ms, ingest_fps = ingest_cpu(sites, port, options.seconds)
    print("| subscriber sites | QoS | publisher ms CPU / camera frame | frames published / s "
          "| delivered / published (per subscriber) | age median ms | age p99 ms "
          "| MB/s leaving A |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['sites']} | {r['qos']} | {r['cpu_ms_per_frame']:.1f} | "
              f"{r['published_per_s']:.1f} | {r['delivered'][0]:.2f}-{r['delivered'][1]:.2f} | "
              f"{r['median_ms']:.1f} | {r['p99_ms']:.1f} | {r['link_mb_s']:.1f} |")
    print(f"ingest: {ingest_ms:.1f} ms CPU per frame at {ingest_fps:.1f} frames/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
