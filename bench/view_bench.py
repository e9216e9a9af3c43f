#!/usr/bin/env python3
"""The cost of quorlane-view itself, and the age of the frames its page draws.

    bench/view_bench.py --build BUILD_DIR [--seconds 6]

CPU: a mediator, 1 or 4 quorlane-device cameras (200,000 points, 30 fps) and
quorlane-view; 0, 1 or 4 WebSocket readers (raw sockets that read and discard
everything and acknowledge each frame, standing in for browsers) are attached,
or 1 or 4 Foxglove readers (raw sockets of the Foxglove subprotocol that
subscribe to every camera, then read and discard every message). The view's
CPU time comes from /proc over the measured seconds, its published frames
from its status lines; the CPU per frame is split by thread: the fetch loop
(fetch, decode by the library, thinning and encoding, once per frame; the
PointCloud2 too while a Foxglove client subscribes) and the sender threads
of the browsers or Foxglove clients (per client and frame).

Age: devices of this script (the library through ctypes, 30 fps, 200,000
points) note each frame's send time by frame index; quorlane-view's page runs
in headless Chromium (SwiftShader, no GPU) and logs when it draws each frame
index. The age is the draw time minus the send time, on this machine's clock.
"""
import argparse
import base64
import ctypes
import json
import os
import re
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

POINTS = 200000
FPS = 30
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class Programs:
    def __init__(self, build):
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="quorlane-view-bench-")
        self.processes = []

    def start(self, name, argv):
        err = open(os.path.join(self.dir, name + ".err"), "w")
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=err)
        process.err_path = err.name
        self.processes.append(process)
        return process

    def err(self, process):
        with open(process.err_path, errors="replace") as f:
            return f.read()

    def wait_line(self, process, pattern, deadline=20):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            found = re.search(pattern, self.err(process))
            if found:
                return found
            time.sleep(0.05)
        sys.exit(f"gave up waiting for {pattern!r}")

    def mediator(self):
        process = self.start("mediator", [f"{self.build}/tools/quorlane-mediator", "--port", "0",
                                          "--log", "/dev/null"])
        return int(self.wait_line(process, r"listening on port (\d+)").group(1))

    def view(self, port):
        process = self.start("view", [f"{self.build}/tools/view/quorlane-view", "--server",
                                      f"127.0.0.1:{port}", "--http-port", "0", "--log", "/dev/null"])
        url = self.wait_line(process, r"serving the page at (http://\S+)").group(1)
        return process, url

    def stop_all(self):
        for process in self.processes:
            process.kill()
            process.wait()
        self.processes = []


def cpu_seconds(stat_path):
    try:
        with open(stat_path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:  # a thread that ended
        return 0.0
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def thread_cpu(pid):
    """CPU seconds by thread kind: the fetch loop (the main thread), the
    browsers' senders, and the rest (civetweb's workers)."""
    kinds = {"fetch": 0.0, "senders": 0.0, "other": 0.0}
    senders = ("view-sender", "view-foxglove")
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except FileNotFoundError:
            continue
        kind = "fetch" if tid == str(pid) else "senders" if name in senders else "other"
        kinds[kind] += cpu_seconds(f"/proc/{pid}/task/{tid}/stat")
    return kinds


def status_lines(text):
    return [line for line in text.splitlines() if line.startswith("quorlane-view: fetch ")]


def published_frames(lines):
    """Frames published over these status lines (a line a second, fps per camera)."""
    return sum(float(fps) for line in lines for fps in re.findall(r"points ([\d.]+) fps", line))


class Reader(threading.Thread):
    """A WebSocket peer that reads and throws away everything it is sent,
    acknowledging each frame at once as the page does."""

    def __init__(self, port, path="/frames", headers=""):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"{headers}\r\n").encode())
        self.stream = self.sock.makefile("rb")
        self.running = True
        self.received = 0  # binary messages

    def message(self):
        """(opcode, payload) of the next message; the handshake's reply is skipped first."""
        head = self.stream.read(2)
        length = head[1] & 0x7F
        if length >= 126:
            length = int.from_bytes(self.stream.read(2 if length == 126 else 8), "big")
        return head[0] & 0x0F, self.stream.read(length)

    def acknowledge(self, frame):
        ack = b"QLA1" + frame[4:16]
        self.sock.sendall(bytes([0x82, 0x80 | len(ack)]) + bytes(4) + ack)  # mask of zeros

    def take(self, opcode, payload):
        if opcode == 2:
            self.received += 1
            self.acknowledge(payload)

    def run(self):
        try:
            while self.stream.readline() not in (b"\r\n", b""):
                pass
            while self.running:
                self.take(*self.message())
        except (OSError, IndexError, ValueError):
            pass

    def stop(self):
        self.running = False
        self.sock.close()


class FoxgloveReader(Reader):
    """A Foxglove client on a raw socket: subscribes to every camera's points
    as they are advertised, then reads and throws away every message."""

    def __init__(self, port):
        super().__init__(port, "/", "Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n")
        self.subscriptions = 0

    def send_text(self, text):
        data = text.encode()
        size = bytes([0x80 | len(data)]) if len(data) < 126 else bytes([0xFE]) + struct.pack(">H", len(data))
        self.sock.sendall(bytes([0x81]) + size + bytes(4) + data)  # mask of zeros

    def take(self, opcode, payload):
        if opcode == 2:
            self.received += 1
            return
        message = json.loads(payload)
        if message.get("op") != "advertise":
            return
        subscriptions = []
        for channel in message["channels"]:
            if channel["topic"].startswith("/quorlane/"):
                subscriptions.append({"id": self.subscriptions, "channelId": channel["id"]})
                self.subscriptions += 1
        self.send_text(json.dumps({"op": "subscribe", "subscriptions": subscriptions}))


def measure_cpu(build, cameras, browsers, foxglove, seconds):
    programs = Programs(build)
    try:
        port = programs.mediator()
        for i in range(cameras):
            programs.start(f"device{i}", [f"{build}/tools/quorlane-device", "--server",
                                          f"127.0.0.1:{port}", "--sn", f"{i + 1:012d}", "--fps",
                                          str(FPS), "--points", str(POINTS), "--log", "/dev/null"])
        view, url = programs.view(port)
        http_port = int(re.search(r":(\d+)/", url).group(1))
        readers = ([Reader(http_port) for _ in range(browsers)] +
                   [FoxgloveReader(http_port) for _ in range(foxglove)])
        for reader in readers:
            reader.start()
        time.sleep(2)  # warm-up
        received_before = [reader.received for reader in readers]
        lines_before = len(status_lines(programs.err(view)))
        cpu_before = cpu_seconds(f"/proc/{view.pid}/stat")
        threads_before = thread_cpu(view.pid)
        time.sleep(seconds)
        cpu = cpu_seconds(f"/proc/{view.pid}/stat") - cpu_before
        threads = {k: v - threads_before[k] for k, v in thread_cpu(view.pid).items()}
        lines = status_lines(programs.err(view))[lines_before:]
        frames = published_frames(lines)
        dropped = re.findall(r"(\d+) frames dropped", lines[-1]) if lines else ["0"]
        received = [r.received - before for r, before in zip(readers, received_before)]
        for reader in readers:
            reader.stop()
        return {"cpu": cpu, "threads": threads, "frames": frames, "seconds": seconds,
                "dropped": int(dropped[0]),
                "received": statistics.mean(received) / seconds if received else float("nan")}
    finally:
        programs.stop_all()


def scene_payload(seed):
    """A frame of POINTS points on a wall 3 m away, all in the body run."""
    points = bytearray()
    side = int(POINTS ** 0.5) + 1
    for i in range(POINTS):
        x, y = (i % side) * 4 - 2 * side, (i // side) * 4 - 2 * side
        points += struct.pack("<hhh3B", x, y, 3000, (i + seed) % 256, 128, 64)
    return struct.pack("<II", 0, 0) + struct.pack("<If", POINTS, 0.0) + bytes(points)


def timed_device(library, port, sn, stop, sends):
    """Sends the frame at FPS until stopped, noting each send's time by index."""
    payload = scene_payload(int(sn))
    buffer = (ctypes.c_uint8 * len(payload)).from_buffer_copy(payload)
    if library.kinect_init_device(b"127.0.0.1", port, sn.encode(), 1) != 0:
        sys.exit("a timed device could not connect")
    index, next_send = 0, time.monotonic()
    while not stop.is_set():
        sends[(sn, index)] = time.time() * 1000
        if library.kinect_send_frame_data(buffer, len(payload), index, 0) != 0:
            break
        index += 1
        next_send += 1 / FPS
        time.sleep(max(0, next_send - time.monotonic()))
    library.kinect_disconnect()


def measure_age(build, cameras, seconds):
    """Each timed device runs in a child process: the library has one connection per process."""
    programs = Programs(build)
    children = []
    try:
        port = programs.mediator()
        sends_dir = programs.dir
        for i in range(cameras):
            sn = f"{i + 1:012d}"
            children.append(subprocess.Popen([sys.executable, __file__, "--timed-device", sn,
                                              "--port", str(port), "--build", build,
                                              "--sends", os.path.join(sends_dir, sn + ".json")]))
        time.sleep(1)
        view, url = programs.view(port)
        node_modules = os.path.join(build, "npm", "node_modules")
        probe = subprocess.run(["node", os.path.join(os.path.dirname(__file__), "view_page_probe.mjs"),
                                url, str(seconds + 3), node_modules], capture_output=True,
                               text=True, timeout=seconds + 60)
        if probe.returncode != 0:
            sys.exit("the page probe failed: " + probe.stderr[-2000:])
        page = json.loads(probe.stdout)
        for child in children:
            child.send_signal(2)
            child.wait(timeout=10)
        sends = {}
        for i in range(cameras):
            sn = f"{i + 1:012d}"
            with open(os.path.join(sends_dir, sn + ".json")) as f:
                sends.update({(sn, int(k)): v for k, v in json.load(f).items()})
        draws = page["draws"][len(page["draws"]) // 3:]  # past the page's start-up
        ages = [d["drawnAt"] - sends[(d["sn"], d["index"])] for d in draws
                if (d["sn"], d["index"]) in sends]
        drawn = len(draws)
        span = (draws[-1]["drawnAt"] - draws[0]["drawnAt"]) / 1000 if drawn > 1 else 0
        return {"ages": ages, "drawn_per_s": drawn / span / cameras if span else 0,
                "cost": page["cost"]}
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
        programs.stop_all()


def run_timed_device(args):
    library = ctypes.CDLL(os.path.join(args.build, "Quorlane", "libquorlane.so"))
    stop, sends = threading.Event(), {}
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)  # the library's log lines
    timed_device(library, args.port, args.timed_device, stop, sends)
    with open(args.sends, "w") as f:
        json.dump({str(index): t for (_, index), t in sends.items()}, f)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--seconds", type=float, default=6)
    parser.add_argument("--timed-device")
    parser.add_argument("--port", type=int)
    parser.add_argument("--sends")
    args = parser.parse_args()
    if args.timed_device:
        return run_timed_device(args)

    print(f"quorlane-view, cameras of {POINTS} points at {FPS} fps, {args.seconds:g} s a run")
    print(f"{'cameras':>7} {'clients':>12} {'frames/s':>9} {'got/s/camera':>13} {'CPU %':>6} "
          f"{'ms CPU/frame':>13} {'fetch ms/frame':>15} {'send ms/frame/client':>21} "
          f"{'dropped':>8}")
    for cameras in (1, 4):
        for browsers, foxglove in ((0, 0), (1, 0), (4, 0), (0, 1), (0, 4)):
            r = measure_cpu(args.build, cameras, browsers, foxglove, args.seconds)
            frames = r["frames"] or float("nan")
            clients = browsers + foxglove
            send = 1000 * r["threads"]["senders"] / frames / clients if clients else float("nan")
            kind = f"{browsers} browser" if browsers else f"{foxglove} foxglove" if foxglove else "none"
            print(f"{cameras:>7} {kind:>12} {r['frames'] / r['seconds']:>9.1f} "
                  f"{r['received'] / cameras:>13.1f} "
                  f"{100 * r['cpu'] / r['seconds']:>6.1f} {1000 * r['cpu'] / frames:>13.2f} "
                  f"{1000 * r['threads']['fetch'] / frames:>15.2f} {send:>21.2f} "
                  f"{r['dropped']:>8}")
    print()
    print("age of a drawn frame, device send to page draw (headless Chromium, SwiftShader)")
    print(f"{'cameras':>7} {'median ms':>10} {'p90 ms':>7} {'draws/s/camera':>15} "
          f"{'page decode ms':>15} {'page draw ms':>13}")
    for cameras in (1, 4):
        r = measure_age(args.build, cameras, args.seconds)
        ages = sorted(r["ages"])
        if not ages:
            print(f"{cameras:>7} no frame drawn")
            continue
        p90 = ages[int(0.9 * (len(ages) - 1))]
        print(f"{cameras:>7} {statistics.median(ages):>10.0f} {p90:>7.0f} {r['drawn_per_s']:>15.1f} "
              f"{r['cost']['decodeMs']:>15.1f} {r['cost']['drawMs']:>13.1f}")


if __name__ == "__main__":
    main()
