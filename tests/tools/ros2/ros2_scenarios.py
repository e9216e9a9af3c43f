#!/usr/bin/env python3
"""Scenarios of quorlane-ros2 against mediators, synthetic cameras and
ros2_probe, the tests' own DDS subscriber, publisher and render client.

DDS stays on this machine: Cyclone is given the loopback interface, no
multicast and 127.0.0.1 as its one peer (CYCLONEDDS_URI), and each scenario a
domain of its own.

    ros2_scenarios.py --mediator M --device D --ros2 R --probe P --domain N
                      [--node NODE --modules DIR] SCENARIO
"""
import json
import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                                "support"))
import driver  # noqa: E402
from driver import (  # noqa: E402
    Failure, check, listening_port, mediator_command, read_text, run_chosen_scenario,
    scenario_parser, wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
LOOPBACK_DDS = ("<CycloneDDS><Domain><General><Interfaces><NetworkInterface name=\"lo\"/>"
                "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
                "<ParticipantIndex>auto</ParticipantIndex><Peers><Peer Address=\"127.0.0.1\"/>"
                "</Peers></Discovery></Domain></CycloneDDS>")
# Where two cameras stand: one at the origin turned a quarter about the room's
# vertical, one moved and untouched.
EXTRINSICS = {"000000000001": [0, 0, 1, 0.5, 0, 1, 0, 1.25, -1, 0, 0, 3, 0, 0, 0, 1],
              "cam 1": [1, 0, 0, -2, 0, 1, 0, 0, 0, 0, 1, 4.5, 0, 0, 0, 1]}


class Session(driver.Session):
    def __init__(self, args):
        self.env = dict(os.environ, CYCLONEDDS_URI=LOOPBACK_DDS)
        super().__init__("quorlane-ros2-test-", env=self.env)
        self.args = args

    def mediator(self, name="mediator"):
        process = self.start(name, mediator_command(self.args.mediator, "--quiet"))
        return listening_port(lambda: self.err(name), process)

    def device(self, name, port, sn):
        self.start(name, [self.args.device, "--server", f"127.0.0.1:{port}", "--sn", sn,
                          "--points", "1500", "--fps", "4", "--quiet"])

    def ros2(self, name, *argv):
        return self.start(name, [self.args.ros2, *argv, "--domain", str(self.args.domain),
                                 "--quiet"])

    def probe(self, name, *argv, timeout=60):
        with open(self.path(name + ".err"), "w") as err:
            done = subprocess.run([self.args.probe, *argv], stdout=subprocess.PIPE, stderr=err,
                                  text=True, timeout=timeout, env=self.env, cwd=self.dir)
        return done.returncode, done.stdout

    def stop(self, name, within=5):
        """SIGTERM, then the exit status; a hang guard of `within` seconds."""
        process = self.processes[name]
        process.send_signal(signal.SIGTERM)
        try:
            return process.wait(timeout=within)
        except subprocess.TimeoutExpired:
            raise Failure(f"{name} did not stop within {within} s of SIGTERM")

    def close(self, failed):
        self.kill_all()
        if failed:
            print("files kept in", self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def node_reading(session, kind, cdr_path):
    done = subprocess.run([session.args.node, os.path.join(HERE, "decode_ros2.cjs"),
                           session.args.modules, kind, cdr_path],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    check(done.returncode == 0, f"the node reader failed on {cdr_path}: {done.stderr}")
    return json.loads(done.stdout)


def check_foreign_reader(session, saved):
    """Foxglove's reader gives every saved sample the header, fields and data
    that our subscriber read and checked."""
    if not session.args.node:
        print("no node: the samples are not checked with Foxglove's reader")
        return
    for name in sorted(os.listdir(saved)):
        if not name.endswith(".cdr"):
            continue
        kind = "TFMessage" if name.startswith("tf_static") else "PointCloud2"
        ours = json.loads(read_text(os.path.join(saved, name[:-4] + ".json")))
        theirs = node_reading(session, kind, os.path.join(saved, name))
        if kind == "TFMessage":
            for transform in ours + theirs:
                transform["values"] = [round(v, 12) for v in transform["values"]]
            ours.sort(key=lambda t: t["child"])
            theirs.sort(key=lambda t: t["child"])
        check(ours == theirs, f"{name}: Foxglove's reader reads another message")
        print(f"{name}: Foxglove's reader agrees")


def scenario_publish(session):
    """Two cameras, one SN with a space, on DDS: every cloud a subscriber gets
    is the camera's frame point for point in the optical frame, /tf_static
    reaches a subscriber that comes after it was sent, and the bytes read the
    same with Foxglove's reader."""
    port = session.mediator()
    with open(session.path("extrinsics.json"), "w") as out:
        json.dump(EXTRINSICS, out)
    session.ros2("publish", "publish", "--server", f"127.0.0.1:{port}", "--fps", "20",
                 "--extrinsics", session.path("extrinsics.json"))
    wait_for(lambda: "published 2 placements" in session.err("publish"), "the placements")
    saved = session.path("saved")
    os.mkdir(saved)
    # The subscriber comes after the placements were sent, and before the
    # cameras, so that it looks for their frames from the first on.
    listen = session.start("listen", [
        session.args.probe, "listen", "--domain", str(session.args.domain), "--sn",
        "000000000001", "--sn", "cam 1", "--frames", "5", "--seconds", "50", "--extrinsics",
        session.path("extrinsics.json"), "--save", saved])
    session.device("device1", port, "000000000001")
    session.device("device2", port, "cam 1")
    check(listen.wait(timeout=60) == 0, f"the subscriber failed: {session.err('listen')}")
    check(sorted(os.listdir(saved)) == sorted(
        ["sn_000000000001.cdr", "sn_000000000001.json", "sn_cam_201.cdr", "sn_cam_201.json",
         "tf_static.cdr", "tf_static.json"]), f"saved samples: {os.listdir(saved)}")
    check_foreign_reader(session, saved)
    check(session.stop("publish", within=3) == 0, "publish did not exit with 0")


def scenario_round_trip(session):
    """Quorlane -> DDS -> Quorlane: a camera published, taken by ingest into a
    second mediator, arrives there with every point bit for bit."""
    first = session.mediator("first")
    second = session.mediator("second")
    session.device("device", first, "000000000007")
    session.ros2("publish", "publish", "--server", f"127.0.0.1:{first}", "--bind", "000000000007")
    session.ros2("ingest", "ingest", "--topic", "/quorlane/sn_000000000007/points",
                 "--sn", "000000000007", "--server", f"127.0.0.1:{second}")
    status, out = session.probe("fetch", "fetch-check", "--server", f"127.0.0.1:{second}",
                                "--sn", "000000000007", "--frames", "5")
    check(status == 0, f"the frames at the second mediator differ: {out} {session.err('fetch')}")
    check(session.stop("ingest", within=3) == 0, "ingest did not exit with 0")
    check(session.stop("publish", within=3) == 0, "publish did not exit with 0")
    last = session.err("ingest").strip().splitlines()[-1]
    check("0 refused" in last and "0 out of range" in last, f"ingest's last status: {last}")


def scenario_odd_clouds(session):
    """Clouds ingest must refuse or trim: each refusal says why, the points it
    leaves out are counted by kind, and it keeps running."""
    port = session.mediator()
    session.ros2("ingest", "ingest", "--reliable", "--topic", "/odd/points", "--sn", "odd",
                 "--server", f"127.0.0.1:{port}")
    wait_for(lambda: "connected to" in session.err("ingest"), "ingest's connection")
    status, out = session.probe("send", "send", "--domain", str(session.args.domain),
                                "--topic", "/odd/points")
    check(status == 0, f"the odd clouds were not sent: {session.err('send')}")
    wait_for(lambda: "8 samples" in session.err("ingest"), "all eight samples at ingest")
    # The last cloud, of 300000 points, is at the mediator thinned to the capacity.
    summary = session.path("render.summary")
    subprocess.run([session.args.render, "--server", f"127.0.0.1:{port}", "--frames", "2",
                    "--summary", summary, "--quiet"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=30, check=True)
    check("points=245758" in read_text(summary) and "sn=odd " in read_text(summary),
          f"the mediator's frame of odd: {read_text(summary)}")
    check(session.stop("ingest", within=3) == 0, "ingest did not exit with 0")
    err = session.err("ingest")
    lines = err.splitlines()
    for sample, reason in [(1, "no field x"), (2, "field x has datatype 8"),
                           (3, "the rows need 240 bytes of data, there are 216"),
                           (4, "field rgba at offset 22")]:
        said = f"sample {sample} of /odd/points refused: "
        check(any(said in line and reason in line for line in lines),
              f"no refusal of sample {sample} for {reason!r}:\n{err}")
    last = err.strip().splitlines()[-1]
    for count in ["8 samples", "4 uploaded", "4 dropped (4 refused, 0 unsent)",
                  "5 out of range", "10 not finite", "54242 thinned"]:
        check(count in last, f"ingest's last status lacks {count!r}: {last}")


def scenario_usage(session):
    """Wrong command lines exit 2 with one line saying what is wrong; a right
    topic is taken."""
    server = ["--server", "127.0.0.1:1"]
    cases = [([], "subcommand"),
             (["publish"], "--server"),
             (["ingest", "--sn", "a", *server], "--topic"),
             (["ingest", "--topic", "no/slash", "--sn", "a", *server], "a topic is"),
             (["ingest", "--topic", "/a//b", "--sn", "a", *server], "a topic is"),
             (["ingest", "--topic", "/1a", "--sn", "a", *server], "a topic is"),
             (["ingest", "--topic", "/a-b", "--sn", "a", *server], "a topic is"),
             (["ingest", "--topic", "/a", "--sn", "1234567890123", *server], "12 characters"),
             (["publish", *server, "--domain", "300"], "--domain"),
             (["publish", *server, "--fps", "0"], "--fps"),
             (["publish", *server, "--world-frame", ""], "world frame")]
    for argv, said in cases:
        done = subprocess.run([session.args.ros2, *argv], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=30, env=session.env)
        check(done.returncode == 2, f"{argv}: exit {done.returncode}, not 2")
        check(done.stderr.startswith("quorlane-ros2: ") and said in done.stderr,
              f"{argv}: {done.stderr!r} does not say {said!r}")
    session.ros2("ingest", "ingest", "--topic", "/a_1/b2", "--sn", "a", *server)
    wait_for(lambda: "taking /a_1/b2 for a" in session.err("ingest"), "ingest's start")
    check(session.stop("ingest", within=3) == 0, "ingest did not exit with 0")


SCENARIOS = {name[len("scenario_"):]: function for name, function in globals().items()
             if name.startswith("scenario_")}


def main():
    parser = scenario_parser(SCENARIOS, None, ("mediator", "device", "render", "ros2", "probe",
                                                "node", "modules"), required=False)
    parser.add_argument("--domain", type=int, required=True)
    return run_chosen_scenario(SCENARIOS, Session, parser)


if __name__ == "__main__":
    sys.exit(main())
