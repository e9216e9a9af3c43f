#!/usr/bin/env python3
"""End-to-end tests of quorlane-mediator, quorlane-device and quorlane-render.

Each scenario starts the real programs on loopback in a fresh temporary
directory and judges them by what they write: the render client's trace (one
line per fetched frame and per device list) and summary, the devices'
summaries, the mediator's status lines. Waits end as soon as their condition
holds; their deadline only turns a hang into a failure.

    end_to_end.py --mediator M --device D --render R SCENARIO
"""
import json
import os
import signal
import socket
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import driver  # noqa: E402
from driver import (  # noqa: E402
    DEADLINE, RENDER_HELLO, Failure, abort, check, closed_by_peer, connect, device_hello,
    frame_upload, list_reply, listening_port, mediator_command, read_text, receive_exactly,
    run_chosen_scenario, scenario_parser, wait_for)



def parse_fields(line):
    return dict(field.split("=", 1) for field in line.split() if "=" in field)


class Trace:
    """A render client's trace: lists and frames in fetch order."""

    def __init__(self, path):
        self.lists, self.fetches, self.frames = [], [], []
        for line in read_text(path).splitlines():
            if not line:
                continue
            kind = line.split(" ", 1)[0]
            fields = parse_fields(line)
            if kind == "list":
                sns = fields.get("sns", "")
                self.lists.append((int(fields["fetch"]), sns.split(",") if sns else []))
            elif kind == "frame":
                self.frames.append({"fetch": int(fields["fetch"]), "sn": fields["sn"],
                                    "index": int(fields["index"]), "points": int(fields["points"]),
                                    "new": fields["new"] == "1"})
            elif line.startswith("fetch="):
                self.fetches.append(int(fields["fetch"]))

    def of(self, sn):
        return [frame for frame in self.frames if frame["sn"] == sn]

    def sns_in_fetch(self, fetch):
        return {frame["sn"] for frame in self.frames if frame["fetch"] == fetch}

    def last_index(self, sn):
        frames = self.of(sn)
        return frames[-1]["index"] if frames else None


def read_summary(path):
    devices, total = {}, {}
    for line in read_text(path).splitlines():
        fields = parse_fields(line)
        if line.startswith("total "):
            total = fields
        elif "sn" in fields:
            devices[fields["sn"]] = {k: (v if k == "sn" else float(v)) for k, v in fields.items()}
    return devices, total


def check_increasing(frames, sn):
    """New frames come with increasing indices; a repeat keeps the index."""
    previous = None
    for frame in frames:
        if previous is not None:
            if frame["new"]:
                check(frame["index"] > previous,
                      f"{sn}: frame index {frame['index']} after {previous}")
            else:
                check(frame["index"] == previous, f"{sn}: a repeated frame changed its index")
        previous = frame["index"]


class Session(driver.Session):
    """The programs of one scenario, their files, and their clean-up."""

    def __init__(self, programs):
        super().__init__("quorlane-tools-test-")
        self.programs = programs
        self.cleanups = []

    def start(self, name, argv, cwd=None):
        check(name not in self.processes or self.processes[name].poll() is not None,
              f"{name} is already running")
        return super().start(name, argv, cwd=cwd or self.dir)

    def mediator(self, *extra, name="mediator"):
        process = self.start(name, mediator_command(self.programs.mediator,
                                                    "--log", self.path(name + ".log"), *extra))
        return listening_port(lambda: self.err(name), process)

    def device(self, name, port, sn, *extra):
        return self.start(name, [self.programs.device, "--server", f"127.0.0.1:{port}", "--sn", sn,
                                 "--log", self.path(name + ".log"),
                                 "--summary", self.path(name + ".summary"), *extra])

    def render(self, name, port, *extra, cwd=None):
        return self.start(name, [self.programs.render, "--server", f"127.0.0.1:{port}",
                                 "--log", self.path(name + ".log"),
                                 "--trace", self.path(name + ".trace"),
                                 "--summary", self.path(name + ".summary"), *extra], cwd=cwd)

    def trace(self, name):
        return Trace(self.path(name + ".trace"))

    def summary(self, name):
        return read_summary(self.path(name + ".summary"))

    def kill(self, name):
        process = self.processes[name]
        process.kill()
        process.wait()

    def close(self, failed):
        for cleanup in self.cleanups:
            cleanup()
        super().close(failed)


# Raw peers that speak the wire protocol, or not.

def list_devices(peer):
    """Command 2 on a raw render connection: the SNs on offer."""
    peer.sendall(bytes([2]))
    return [sn.decode() for sn in list_reply(peer)]


def fetch_frames(peer):
    """Command 1 on a raw render connection: {sn: (frame index, payload size)}."""
    peer.sendall(bytes([1]))
    frames = {}
    for _ in range(receive_exactly(peer, 1)[0]):
        info = receive_exactly(peer, 21)
        sn = info[1:13].rstrip(b"\0").decode()
        size, index = struct.unpack("<II", info[13:21])
        receive_exactly(peer, size)
        frames[sn] = (index, size)
    return frames


EMPTY_PAYLOAD = bytes(16)  # no head points, no body points


def wait_for_frames(port, sns):
    """Waits until the mediator has a frame of every device in sns."""
    with connect(port) as peer:
        peer.sendall(RENDER_HELLO)
        wait_for(lambda: set(sns) <= set(fetch_frames(peer)), f"frames of {', '.join(sns)}")


# Scenarios.

SN_A, SN_B = "000000000011", "000000000012"


def frames_flow(s):
    """Frames of an LZ4 and a raw device arrive intact, with rising indices."""
    port = s.mediator()
    s.device("lz4", port, SN_A, "--points", "20000", "--fps", "60", "--frames", "150")
    s.device("raw", port, SN_B, "--points", "5000", "--fps", "60", "--frames", "150", "--raw")
    wait_for_frames(port, [SN_A, SN_B])
    s.render("viewer", port, "--verify", "--fps", "60", "--frames", "60")
    # A client that checks against the wrong scene must see every frame differ.
    s.render("wrong", port, "--verify-seed", "999", "--fps", "60", "--frames", "20")

    check(s.finish("viewer") == 0, "the render client found damaged frames")
    check(s.finish("wrong") == 1, "a check against the wrong scene passed")
    devices, total = s.summary("viewer")
    for sn, points in ((SN_A, 20000), (SN_B, 5000)):
        check(sn in devices, f"{sn} never reached the render client")
        seen = devices[sn]
        check(seen["points"] == points, f"{sn}: {seen['points']} points, sent {points}")
        check(seen["frames"] >= 2 and seen["verified"] == seen["frames"]
              and seen["mismatched"] == 0, f"{sn}: {seen}")
        check_increasing(s.trace("viewer").of(sn), sn)
    wrong, _ = s.summary("wrong")
    check(all(d["verified"] == 0 and d["mismatched"] == d["frames"] for d in wrong.values()),
          f"wrong seed: {wrong}")

    for name, compressed in (("lz4", True), ("raw", False)):
        check(s.finish(name) == 0, f"device {name} failed")
        sent, _ = s.summary(name)
        (line,) = sent.values()
        check(line["frames"] == 150 and line["last_index"] == 149, f"device {name}: {line}")
        # The scene's 20,000 points barely compress (a ratio of 1.00 to 1.02,
        # LZ4's own framing now and then more): compressed frames are told
        # by a size on the wire other than the payload's.
        check((line["sent_bytes"] != line["bytes"]) == compressed, f"device {name}: {line}")

    # A device that stops after its last frame closes at a frame boundary: it left.
    for sn in (SN_A, SN_B):
        wait_for(lambda: f"device {sn} left" in s.err("mediator"), f"{sn} to be seen leaving")
    check("dropped" not in s.err("mediator"), "a device that stopped was reported as dropped")
    check(s.stop("mediator", signal.SIGTERM) == 0, "the mediator did not stop cleanly")
    check("stopped" in s.err("mediator"), "no clean shutdown line")
    check("KinectSocket::recvKinectFrameData done" in read_text(s.path("mediator.log")),
          "the library's lines did not reach the mediator's log file")


def device_restart(s):
    """A device killed and restarted with the same SN is listed again and resumes."""
    port = s.mediator()
    s.device("camera", port, SN_A, "--points", "3000", "--fps", "50")
    s.render("viewer", port, "--verify", "--fps", "50")
    wait_for(lambda: (s.trace("viewer").last_index(SN_A) or 0) >= 10, "frames before the kill")
    s.kill("camera")
    gone = wait_for(lambda: next((f for f, sns in s.trace("viewer").lists if SN_A not in sns
                                  and f > 0), None), "the device to leave the list")
    s.device("camera", port, SN_A, "--points", "3000", "--fps", "50")
    wait_for(lambda: any(f > gone and SN_A in sns for f, sns in s.trace("viewer").lists),
             "the device to be listed again")

    def resumed():
        after = [f for f in s.trace("viewer").of(SN_A) if f["fetch"] > gone]
        return len(after) > 0 and after[-1]["index"] >= after[0]["index"] + 10 and after
    after = wait_for(resumed, "frames of the restarted device")
    check(after[0]["index"] < 10, f"the restarted device began at index {after[0]['index']}")
    check_increasing(after, SN_A)
    check(s.stop("viewer") == 0, "damaged frames after the restart")
    check(s.summary("viewer")[0][SN_A]["mismatched"] == 0, "damaged frames")


def bind_unbind(s):
    """Each render client has its own bindings; unbinding brings every device back."""
    port = s.mediator()
    s.device("a", port, SN_A, "--points", "2000", "--fps", "60")
    s.device("b", port, SN_B, "--points", "2000", "--fps", "60")
    wait_for_frames(port, [SN_A, SN_B])
    s.render("bound_a", port, "--bind", SN_A, "--unbind-after", "30", "--fps", "60",
             "--frames", "90")
    s.render("bound_b", port, "--bind", SN_B, "--fps", "60", "--frames", "40")
    s.render("bound_gone", port, "--bind", "000000000099", "--fps", "60", "--frames", "20")
    s.render("free", port, "--fps", "60", "--frames", "40")
    for name in ("bound_a", "bound_b", "bound_gone", "free"):
        check(s.finish(name) == 0, f"{name} failed")

    trace = s.trace("bound_a")
    before = [trace.sns_in_fetch(f) for f in trace.fetches if f <= 30]
    after = [trace.sns_in_fetch(f) for f in trace.fetches if f > 30]
    check(all(sns <= {SN_A} for sns in before) and {SN_A} in before,
          f"while bound to {SN_A}: {before}")
    # Replies of new frames only (the render extension) carry a device only
    # when it has a new frame: both come back, not necessarily in one reply.
    check(set().union(*after) == {SN_A, SN_B}, f"after unbinding: {after[-5:]}")
    bound_b = s.trace("bound_b")
    check(all(bound_b.sns_in_fetch(f) <= {SN_B} for f in bound_b.fetches) and bound_b.of(SN_B),
          f"bound to {SN_B}")
    check(not s.trace("bound_gone").frames, "frames for a client bound to an absent device")
    check("warning: 000000000099 is not among the online devices" in s.err("bound_gone"),
          "no warning about binding an absent device")
    check("warning" not in s.err("bound_a") + s.err("bound_b"), "a warning about a listed device")
    free = s.trace("free")
    check(set().union(*(free.sns_in_fetch(f) for f in free.fetches)) == {SN_A, SN_B},
          "an unbound client did not see both devices")


def render_killed(s):
    """Render clients that vanish mid-fetch do not disturb another."""
    port = s.mediator()
    s.device("camera", port, SN_A, "--points", "100000", "--fps", "60")
    s.render("steady", port, "--verify", "--fps", "30")
    wait_for(lambda: s.trace("steady").last_index(SN_A) is not None, "the first frame")
    for round_ in range(3):
        s.render("victim", port, "--fps", "500")
        wait_for(lambda: len(s.trace("victim").frames) >= 5, "the victim's fetches")
        s.kill("victim")
        # A raw client that asks for frames and resets the connection mid-reply.
        peer = connect(port)
        peer.sendall(RENDER_HELLO + bytes([1]))
        receive_exactly(peer, 30)
        abort(peer)
    mark = s.trace("steady").last_index(SN_A)
    wait_for(lambda: s.trace("steady").last_index(SN_A) >= mark + 10, "frames after the kills")
    check(s.processes["mediator"].poll() is None, "the mediator died")
    check(s.stop("steady") == 0, "the steady client found damaged frames")
    check_increasing(s.trace("steady").of(SN_A), SN_A)


SILENT_PEERS = [
    # (what the peer sends before falling silent, whether the mediator accepts
    # it: a connection that sends nothing waits in the kernel, never accepted)
    ("nothing", b"", False),
    ("part of a hello", RENDER_HELLO[:5], True),
    ("a device hello and half a frame header", device_hello("000000000077") + bytes([0x7F] * 6),
     True),
    ("a render hello and half a bind request", RENDER_HELLO + bytes([3]) + b"00000", True),
]


def silent_peer(s):
    """A peer that stalls holds the frames up for no longer than the time-out."""
    port = s.mediator("--timeout-ms", "1000")
    s.device("camera", port, SN_A, "--points", "3000", "--fps", "50")
    s.render("viewer", port, "--fps", "50")
    wait_for(lambda: s.trace("viewer").last_index(SN_A) is not None, "the first frame")
    for what, bytes_sent, accepted in SILENT_PEERS:
        peer = connect(port)
        peer.sendall(bytes_sent)
        mark = s.trace("viewer").last_index(SN_A)
        wait_for(lambda: s.trace("viewer").last_index(SN_A) >= mark + 10,
                 f"frames while a peer that sent {what} stays silent")
        if accepted:
            wait_for(lambda: closed_by_peer(peer), f"the mediator to drop a peer that sent {what}")
        peer.close()
    check(s.processes["mediator"].poll() is None, "the mediator died")


def odd_clients(s):
    """Unknown commands are ignored, unknown client types turned away, and a
    device without a frame is listed but not served."""
    port = s.mediator()
    s.device("camera", port, SN_A, "--points", "1000", "--fps", "30")
    wait_for_frames(port, [SN_A])
    frameless = connect(port)
    frameless.sendall(device_hello("000000000078"))
    peer = connect(port)
    peer.sendall(RENDER_HELLO + bytes([9, 0, 255]))
    wait_for(lambda: len(list_devices(peer)) == 2, "both devices to be listed")
    check(list_devices(peer) == [SN_A, "000000000078"], "the device list")
    check(set(fetch_frames(peer)) == {SN_A}, "frames of a device that sent none")
    # The client's own process reports them through the main process, so the
    # lines may come a moment after the reply.
    wait_for(lambda: all(f"unknown command {c}" in s.err("mediator") for c in (9, 0, 255)),
             "the unknown commands to be logged")

    stranger = connect(port)
    stranger.sendall(bytes([7]) + bytes(13))
    wait_for(lambda: closed_by_peer(stranger), "the mediator to turn away client type 7")


CAPACITY = 0x21C000

BAD_UPLOADS = [
    # (case, upload, whether the mediator drops the device)
    ("bad sync bytes", bytes([0x7F, 0x7E]) + bytes(10), True),
    ("a frame over the capacity", frame_upload(bytes(CAPACITY + 1), 3), True),
    ("a payload that does not decompress", frame_upload(b"\xff" * 16, 3, method=1), False),
]


def bad_uploads(s):
    """A device whose upload breaks the stream is dropped; a frame that does
    not decompress is dropped alone."""
    port = s.mediator()
    viewer = connect(port)
    viewer.sendall(RENDER_HELLO)
    for number, (case, upload, dropped) in enumerate(BAD_UPLOADS):
        sn = f"0000000001{number:02d}"
        device = connect(port)
        device.sendall(device_hello(sn) + frame_upload(EMPTY_PAYLOAD, 1))
        wait_for(lambda: fetch_frames(viewer).get(sn, (0,))[0] == 1, f"{case}: the first frame")
        device.sendall(upload)
        if dropped:
            wait_for(lambda: closed_by_peer(device), f"{case}: the mediator to drop the device")
            check(sn not in list_devices(viewer), f"{case}: a dropped device is still listed")
        else:
            device.sendall(frame_upload(EMPTY_PAYLOAD, 5))
            wait_for(lambda: fetch_frames(viewer).get(sn, (0,))[0] == 5, f"{case}: the next frame")
            check(sn in list_devices(viewer), f"{case}: the device was dropped")
        device.close()


def round_trip(s):
    """PLY output replays unchanged; PNG and dump files are written."""
    port = s.mediator()
    s.device("camera", port, SN_A, "--points", "3000", "--fps", "30")
    wait_for_frames(port, [SN_A])  # five fetches before the first frame would write nothing
    s.render("first", port, "--bind", SN_A, "--frames", "5", "--ply", s.path("first"))
    check(s.finish("first") == 0, "the first render client failed")
    original = s.path(os.path.join("first", SN_A + ".ply"))
    check(os.path.getsize(original) > 3000 * 15, "the PLY file is too small")

    replay_sn = "000000000077"
    s.device("replay", port, replay_sn, "--ply", original, "--fps", "30")
    wait_for_frames(port, [replay_sn])
    dump_dir = s.path("dump")
    os.mkdir(dump_dir)
    s.render("second", port, "--bind", replay_sn, "--frames", "5", "--ply", s.path("second"),
             "--png", s.path("picture.png"), "--dump", cwd=dump_dir)
    check(s.finish("second") == 0, "the second render client failed")
    replayed = s.path(os.path.join("second", replay_sn + ".ply"))
    with open(original, "rb") as a, open(replayed, "rb") as b:
        check(a.read() == b.read(), "the replayed frame differs from the PLY file it came from")
    with open(s.path("picture.png"), "rb") as png:
        check(png.read(8) == b"\x89PNG\r\n\x1a\n", "not a PNG file")
    check(any(name.startswith("tamsek_kinect_socket_frame_77_") for name in os.listdir(dump_dir)),
          f"no dump file among {os.listdir(dump_dir)}")


def device_reconnects(s):
    """A device started before its mediator connects once the mediator is up,
    and carries on with its frame indices when the mediator comes back."""
    # A port bound without listening refuses the device's connects, and no
    # other test's connection takes it as its local port in the meantime; the
    # mediator then listens on the address that the port was free on.
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    s.device("camera", port, SN_A, "--points", "1000", "--fps", "30")
    wait_for(lambda: "cannot connect to" in s.err("camera"), "the device to retry")
    probe.close()

    def start_mediator():
        # A restart can find the port held for a moment by the old connections.
        s.start("mediator", [s.programs.mediator, "--port", str(port), "--listen", "127.0.0.1",
                             "--log", s.path("mediator.log")])
        wait_for(lambda: "listening" in s.err("mediator") or "cannot listen" in s.err("mediator"),
                 "the mediator to start")
        if "listening" in s.err("mediator"):
            return True
        s.finish("mediator")
        return False

    last_index = -1
    for attempt in ("first", "restarted"):
        wait_for(start_mediator, f"the {attempt} mediator to listen on port {port}")
        wait_for_frames(port, [SN_A])  # the device may be in a back-off of up to 5 s
        viewer = f"viewer_{attempt}"
        s.render(viewer, port, "--verify", "--frames", "10")
        check(s.finish(viewer) == 0, f"damaged frames from the {attempt} mediator")
        seen = s.trace(viewer).of(SN_A)
        check(seen and seen[0]["index"] > last_index,
              f"{attempt} mediator: frames {seen[:1]} after index {last_index}")
        last_index = seen[-1]["index"]
        s.kill("mediator")
    check(s.processes["camera"].poll() is None, "the device gave up")


def device_turned_away(s):
    """A device whose SN the mediator does not allow is told why, and keeps
    trying with a growing back-off; an allowed device is served."""
    port = s.mediator("--allow-sn", SN_B)
    s.device("refused", port, SN_A, "--points", "1000")
    s.device("allowed", port, SN_B, "--points", "1000")
    refusal = f"the mediator at 127.0.0.1:{port} turned SN {SN_A} away: "
    wait_for(lambda: refusal in s.err("refused") and "trying again in 500 ms" in s.err("refused"),
             "two refusals of the device")
    wait_for_frames(port, [SN_B])
    check(s.stop("refused") == 0 and s.stop("allowed") == 0, "a device failed")


def bind_warning(s):
    """A client bound to an SN that is not online says so, and says so again
    once that device comes online and its frames arrive."""
    port = s.mediator()
    s.render("viewer", port, "--bind", SN_A, "--fps", "30")
    wait_for(lambda: f"warning: {SN_A} is not among the online devices" in s.err("viewer"),
             "the warning about the absent device")
    s.device("camera", port, SN_A, "--points", "1000", "--fps", "30")
    wait_for(lambda: f"{SN_A} is online now" in s.err("viewer"), "the word that it is online")
    wait_for(lambda: s.trace("viewer").of(SN_A), "its frames")
    check(s.stop("viewer") == 0 and s.stop("camera") == 0, "a program failed")


LOG_ROUTES = [
    # (options, library lines expected on standard output, in the log file)
    ([], True, False),
    (["--log", "device.log"], False, True),
    (["--quiet"], False, False),
]


def library_log(s):
    """The library's lines go to standard output, appended to --log FILE one
    a line, or nowhere with --quiet; the program's own lines stay on
    standard error."""
    port = s.mediator()
    for options, on_stdout, in_file in LOG_ROUTES:
        log = s.path("device.log")
        if os.path.exists(log):
            os.remove(log)
        done = subprocess.run([s.programs.device, "--server", f"127.0.0.1:{port}", "--sn", SN_A,
                               "--points", "1000", "--frames", "3", *options], cwd=s.dir,
                              capture_output=True, text=True, timeout=DEADLINE)
        label = " ".join(options) or "no option"
        check(done.returncode == 0, f"{label}: exited with {done.returncode}: {done.stderr}")
        check(("KinectSocket::" in done.stdout) == on_stdout, f"{label}: stdout {done.stdout!r}")
        logged = read_text(log)
        check(("KinectSocket::" in logged) == in_file, f"{label}: log file {logged[:200]!r}")
        if in_file:
            check(logged.endswith("\n"), "the log file's last line is not whole")
        check("KinectSocket::" not in done.stderr and "connected to" in done.stderr,
              f"{label}: stderr {done.stderr!r}")
    # A second run appends to the file.
    for _ in range(2):
        subprocess.run([s.programs.device, "--server", f"127.0.0.1:{port}", "--sn", SN_A,
                        "--points", "1000", "--frames", "1", "--log", "twice.log"], cwd=s.dir,
                       capture_output=True, timeout=DEADLINE)
    runs = read_text(s.path("twice.log")).count("KinectSocket::KinectSocket start")
    check(runs == 2, f"--log kept {runs} of two runs")


USAGE = [
    # (program, arguments, text expected on standard error)
    ("device", ["--server", "127.0.0.1", "--sn", "1"], "HOST:PORT"),
    ("device", ["--server", "127.0.0.1:5000:1", "--sn", "1"], "HOST:PORT"),
    ("render", ["--server", "[::1]:5000"], "HOST:PORT"),
    ("render", ["--server", "127.0.0.1:0"], "HOST:PORT"),
    ("render", ["--sn", "1"], "--server"),
    ("device", ["--server", "127.0.0.1:1"], "--sn"),
    ("device", ["--server", "127.0.0.1:1", "--sn", "0123456789abc"], "12 characters"),
    ("device", ["--server", "127.0.0.1:1", "--sn", "a\tb"], "printable ASCII"),
    ("device", ["--server", "127.0.0.1:1", "--sn", "1", "--fps", "0"], "--fps"),
    ("device", ["--server", "127.0.0.1:1", "--sn", "1", "--pose", "1,2,3"], "six numbers"),
    ("render", ["--server", "127.0.0.1:1", "--timeout-ms", "-1"], "--timeout-ms"),
    ("render", ["--server", "127.0.0.1:1", "--unbind-after", "3"], "--bind"),
    ("render", ["--server", "127.0.0.1:1", "--log", "a", "--quiet"], "--quiet"),
    ("render", ["--server", "127.0.0.1:1", "--frames", "many"], "--frames"),
    ("mediator", ["--port", "70000"], "70000"),
    ("mediator", ["--allow-sn", "a,,b"], "--allow-sn"),
    ("mediator", ["--no-such-option"], "--no-such-option"),
]

HELP = [
    # (program, arguments, text expected on standard output)
    ("mediator", ["--help"], "--timeout-ms"),
    ("mediator", ["--help"], "--quiet"),
    ("device", ["--help"], "printable ASCII characters, space included"),
    ("device", ["--help"], "Exit status: 0 success, 1 failure, 2 usage error"),
    ("render", ["--help"], "--unbind-after"),
    ("render", ["--help"], "HOST:PORT"),
    ("render", ["--version"], "quorlane-render 1."),
    ("mediator", ["--version"], "library 1."),
]


def usage(s):
    """--help and --version exit 0; a usage error exits 2 with one line that
    names the problem, and the usage hint."""
    for program, arguments, text in HELP:
        done = subprocess.run([getattr(s.programs, program), *arguments], capture_output=True,
                              text=True, timeout=DEADLINE)
        label = f"{program} {' '.join(arguments)}"
        check(done.returncode == 0, f"{label} exited with {done.returncode}")
        check(text in done.stdout, f"{label} does not mention {text}")
    for program, arguments, text in USAGE:
        done = subprocess.run([getattr(s.programs, program), *arguments], capture_output=True,
                              text=True, timeout=DEADLINE, cwd=s.dir)
        label = f"{program} {' '.join(arguments)}"
        lines = done.stderr.splitlines()
        check(done.returncode == 2, f"{label} exited with {done.returncode}: {done.stderr}")
        check(len(lines) == 2 and text in lines[0] and lines[0].startswith(f"quorlane-{program}: ")
              and lines[1] == "Run with --help for more information.",
              f"{label}: {done.stderr!r}")
        check(done.stdout == "", f"{label} wrote to standard output")


BAD_PATHS = [
    # (option, path under the test's directory, text expected after the path)
    ("--ply", "file/sub", "ot a directory"),
    ("--png", "missing/x.png", "No such file"),
    ("--png", "x.jpg", ".png"),
    ("--summary", "missing/s.txt", "No such file"),
    ("--trace", "dir", "directory"),
    ("--log", "missing/log.txt", "No such file"),
]


def early_checks(s):
    """An output path that cannot be written fails at once, exit 1, with the
    path named, before the client connects; one that fails at the end of the
    run is reported with its path and also exits 1."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.setblocking(False)
    s.cleanups.append(listener.close)
    port = listener.getsockname()[1]
    with open(s.path("file"), "w"):
        pass
    os.mkdir(s.path("dir"))
    runs = [("render", option, path, text) for option, path, text in BAD_PATHS]
    runs += [("device", "--summary", "missing/s.txt", "No such file"),
             ("device", "--log", "dir", "directory")]
    for program, option, path, text in runs:
        argv = [getattr(s.programs, program), "--server", f"127.0.0.1:{port}", option, path]
        if program == "device":
            argv += ["--sn", SN_A]
        done = subprocess.run(argv, capture_output=True, text=True, timeout=DEADLINE, cwd=s.dir)
        label = f"{program} {option} {path}"
        check(done.returncode == 1, f"{label} exited with {done.returncode}: {done.stderr}")
        check(f"cannot write {path}: " in done.stderr and text in done.stderr,
              f"{label}: {done.stderr!r}")
        try:
            listener.accept()[0].close()
            raise Failure(f"{label} connected before refusing the path")
        except BlockingIOError:
            pass
    check(not os.path.exists(s.path("missing")), "a refused path was created")

    # A PNG whose directory goes away during the run.
    os.mkdir(s.path("gone"))
    mediator_port = s.mediator()
    viewer = s.render("viewer", mediator_port, "--fps", "30", "--png", "gone/p.png")
    wait_for(lambda: "connected to" in s.err("viewer"), "the render client to connect")
    os.rmdir(s.path("gone"))
    check(s.stop("viewer") == 1 and viewer.returncode == 1,
          "a picture that could not be written still exited 0")
    check("cannot write gone/p.png" in s.err("viewer"), "the failed write was not named")


def posed_cameras(s):
    """Cameras placed in one room: a client given their poses and the room
    finds every frame intact, one checking the default view finds the turned
    camera's frames differ; pose files that hold no rigid pose fail, exit 1,
    before connecting, in the device and as the client's --verify-poses."""
    turned = [[0, 0, 1, 1.5], [0, 1, 0, 0.2], [-1, 0, 0, 2.5], [0, 0, 0, 1]]
    with open(s.path("pose.json"), "w") as out:
        json.dump(turned, out)
    with open(s.path("poses.json"), "w") as out:
        json.dump({SN_B: turned}, out)
    port = s.mediator()
    room = ("--points", "5000", "--fps", "30", "--frames", "120", "--room-seed", "5")
    s.device("front", port, SN_A, *room)
    s.device("side", port, SN_B, *room, "--pose-file", "pose.json")
    wait_for_frames(port, [SN_A, SN_B])
    # 3 s of fetches: a posed camera may send only a frame a second on a
    # loaded machine under the sanitizers, and each client wants two.
    s.render("posed", port, "--verify-poses", "poses.json", "--verify-room-seed", "5",
             "--fps", "30", "--frames", "90")
    s.render("unposed", port, "--verify-room-seed", "5", "--fps", "30", "--frames", "90")
    check(s.finish("posed") == 0, "frames of posed cameras did not match their poses")
    check(s.finish("unposed") == 1, "a turned camera's frames matched the default view")
    posed, _ = s.summary("posed")
    unposed, _ = s.summary("unposed")
    for sn in (SN_A, SN_B):
        seen = posed[sn]
        check(seen["frames"] >= 2 and seen["verified"] == seen["frames"], f"{sn}: {seen}")
    check(unposed[SN_A]["verified"] == unposed[SN_A]["frames"] >= 2, f"front: {unposed}")
    check(unposed[SN_B]["verified"] == 0 and unposed[SN_B]["mismatched"] >= 2, f"side: {unposed}")

    bad = {"scaled.json": [[2, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]],
           "short.json": [1, 0, 0, 0]}
    for name, matrix in bad.items():
        with open(s.path(name), "w") as out:
            json.dump(matrix, out)
        with open(s.path("by-sn-" + name), "w") as out:
            json.dump({SN_B: matrix}, out)
        runs = [([s.programs.device, "--sn", SN_B, "--pose-file", name], name),
                ([s.programs.render, "--verify-poses", "by-sn-" + name], "cannot read the poses")]
        for argv, text in runs:
            done = subprocess.run([*argv, "--server", "127.0.0.1:1", "--frames", "1"],
                                  capture_output=True, text=True, timeout=DEADLINE, cwd=s.dir)
            check(done.returncode == 1 and text in done.stderr
                  and "connect" not in done.stderr, f"{argv}: {done.stderr!r}")


def new_frames_only(s):
    """quorlane-render asks our mediator for the render extension: fetching
    faster than the devices send, it gets each of their frames once, in
    order; it keeps the devices the mediator lists though a reply carries
    only those with a new frame, and forgets one that left. With --plain the
    replies carry every device, so frames come again. The devices send 5
    frames a second: only a client held up for a fifth of a second on a
    loaded machine misses one (the mediator keeps a device's latest)."""
    port = s.mediator()
    sn_c = "000000000013"
    s.device("leaving", port, SN_A, "--points", "2000", "--fps", "5", "--frames", "10")
    for name, sn in (("stays", SN_B), ("also", sn_c)):
        s.device(name, port, sn, "--points", "2000", "--fps", "5")
    wait_for_frames(port, [SN_A, SN_B, sn_c])
    s.render("viewer", port, "--fps", "100")
    s.render("plain", port, "--fps", "100", "--plain")
    check(s.finish("leaving") == 0, "the device that leaves failed")
    wait_for(lambda: f"device {SN_A} left" in s.err("mediator"), f"{SN_A} to leave")
    wait_for(lambda: all(len(s.trace("viewer").of(sn)) >= 20 for sn in (SN_B, sn_c)),
             "20 frames of each staying device")
    # The viewer learns of the departure from its next device list, once a second.
    wait_for(lambda: f"devices on offer: {SN_B},{sn_c}" in s.err("viewer"),
             f"the viewer to see that {SN_A} left")
    check(s.stop("viewer") == 0 and s.stop("plain") == 0, "a render client failed")
    frames = skipped = 0
    for sn in (SN_B, sn_c):
        indices = [frame["index"] for frame in s.trace("viewer").of(sn)]
        check(all(b > a for a, b in zip(indices, indices[1:])),
              f"{sn}: a frame twice or out of order: {indices}")
        frames += len(indices)
        skipped += indices[-1] - indices[0] + 1 - len(indices)
    # A loaded machine may hold the client up past a frame interval now and then.
    check(skipped <= frames // 50, f"{skipped} frames skipped of {frames + skipped}")
    devices, _ = s.summary("viewer")
    check(sorted(devices) == [SN_B, sn_c], f"devices kept at the end: {sorted(devices)}")
    again = [frame for frame in s.trace("plain").frames if not frame["new"]]
    check(again, "a plain client's replies never repeated a frame")


SCENARIOS = {f.__name__: f for f in (frames_flow, device_restart, bind_unbind, render_killed,
                                      silent_peer, odd_clients, bad_uploads, round_trip,
                                      device_reconnects, device_turned_away, usage, bind_warning,
                                      library_log, early_checks, posed_cameras,
                                      new_frames_only)}


def run(scenarios, description):
    """Runs the scenario named on the command line; the exit code."""
    parser = scenario_parser(scenarios, description, ("mediator", "device", "render"))
    return run_chosen_scenario(scenarios, Session, parser)


if __name__ == "__main__":
    sys.exit(run(SCENARIOS, __doc__))
