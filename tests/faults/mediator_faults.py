#!/usr/bin/env python3
"""Fault tests of quorlane-mediator with raw-socket peers on loopback.

hostile: healthy devices and render clients keep being served while one
device sends garbage, one stalls, one announces a 4 GiB frame and render
clients vanish in the middle of a reply.

stalled_render: render clients that never read their replies hold up no other
client and no device.

soak: eight devices and four render clients connect and disconnect at random
(orderly or by a reset in the middle of a message) for a bounded time.

In both, every frame a render client receives must be the bytes its device
sent under that index, a device's indices only increase as a client sees
them, and at the end the mediator holds no more descriptors than when it
started and exits cleanly on SIGTERM (a sanitizer build checks for leaks
there).

    mediator_faults.py --mediator PATH [--seconds N] SCENARIO
"""
import argparse
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

DEADLINE = 30  # seconds before a wait counts as hung
SYNC = b"\x7f\x7f"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(condition, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        result = condition()
        if result:
            return result
        time.sleep(0.05)
    raise Failure("gave up waiting: " + what)


# ---- Wire messages ------------------------------------------------------------

def sn_bytes(sn):
    return sn.encode().ljust(12, b"\0")


def device_hello(sn):
    return bytes([1, 1]) + sn_bytes(sn)


RENDER_HELLO = bytes([2]) + bytes(13)


def frame_payload(sn, index, head, body):
    """A point frame whose records follow from the SN and the frame index."""
    records = random.Random(f"{sn}:{index}").randbytes(9 * (head + body))
    return (struct.pack("<II", head, index) + records[:9 * head] +
            struct.pack("<If", body, 1.0) + records[9 * head:])


def lz4_literals(data):
    """An LZ4 block that holds data as one run of literals."""
    if len(data) < 15:
        return bytes([len(data) << 4]) + data
    rest = len(data) - 15
    return b"\xf0" + b"\xff" * (rest // 255) + bytes([rest % 255]) + data


def upload(method, payload, index):
    body = lz4_literals(payload) if method == 1 else payload
    return SYNC + struct.pack("<BII", method, len(body), index) + b"\x7f" + body


def connect(port):
    peer = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    peer.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return peer


def abort(peer):
    """Closes with a reset rather than an orderly close."""
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    peer.close()


def receive_exactly(peer, length):
    chunks, have = [], 0
    while have < length:
        chunk = peer.recv(min(length - have, 1 << 20))
        if not chunk:
            raise ConnectionError(f"closed after {have} of {length} bytes")
        chunks.append(chunk)
        have += len(chunk)
    return b"".join(chunks)


def closed_by_mediator(peer):
    """True once the mediator has closed this connection."""
    peer.settimeout(0.05)
    try:
        while True:
            if peer.recv(65536) == b"":
                return True
    except socket.timeout:
        return False
    except OSError:
        return True


# ---- The mediator under test -----------------------------------------------------

class Mediator:
    def __init__(self, program, workdir, timeout_ms):
        self.err_path = os.path.join(workdir, "mediator.err")
        with open(self.err_path, "w") as err:
            self.process = subprocess.Popen(
                [program, "--port", "0", "--timeout-ms", str(timeout_ms), "--status-interval", "1",
                 "--log", os.path.join(workdir, "mediator.log")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        found = wait_for(lambda: re.search(r"listening on port (\d+)", self.err()),
                         "the mediator's port")
        self.port = int(found.group(1))
        self.baseline_fds = self.fds()

    def err(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def fds(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        """Waits for the clients' descriptors to go, then stops the mediator."""
        wait_for(lambda: self.fds() == self.baseline_fds,
                 f"the mediator to close its clients' descriptors (baseline {self.baseline_fds})",
                 deadline=15)
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failure("the mediator did not stop on SIGTERM")
        check(code == 0, f"the mediator exited with {code} on SIGTERM")

    def kill(self):
        if self.alive():
            self.process.kill()
            self.process.wait()


# ---- Healthy peers ---------------------------------------------------------------

class Device(threading.Thread):
    """Uploads frames of known content with rising indices, raw and LZ4 in
    turn. With churn it now and then leaves (orderly between frames, or by a
    reset in the middle of one) and comes back, its indices going on rising."""

    def __init__(self, port, sn, head, body, fps, stop, churn=0.0, seed=0):
        super().__init__(daemon=True)
        self.port, self.sn, self.head, self.body = port, sn, head, body
        self.period, self.stop, self.churn = 1.0 / fps, stop, churn
        self.rng = random.Random(seed)
        self.next_index = 0
        self.connections = 0
        self.errors = []

    def run(self):
        while not self.stop.is_set():
            try:
                peer = connect(self.port)
                self.connections += 1
                peer.sendall(device_hello(self.sn))
                self.upload_until_leaving(peer)
            except OSError as error:
                self.errors.append(f"{self.sn} frame {self.next_index}: {error!r}")
                time.sleep(0.2)

    def upload_until_leaving(self, peer):
        while not self.stop.is_set():
            index = self.next_index
            self.next_index += 1
            message = upload(index % 2, frame_payload(self.sn, index, self.head, self.body), index)
            if self.rng.random() < self.churn:
                if self.rng.random() < 0.5:
                    peer.sendall(message[:self.rng.randrange(1, len(message))])
                    abort(peer)
                else:
                    peer.close()
                time.sleep(self.rng.uniform(0, 0.2))
                return
            peer.sendall(message)
            time.sleep(self.period)
        peer.close()


class Render(threading.Thread):
    """Fetches in a loop, optionally bound to one device, and checks every
    frame against what its device sent. With churn it now and then leaves
    (orderly, or by a reset in the middle of a reply) and comes back."""

    def __init__(self, port, name, sizes, stop, bind=None, churn=0.0, seed=0):
        super().__init__(daemon=True)
        self.port, self.name, self.sizes, self.stop = port, name, sizes, stop
        self.bind, self.churn = bind, churn
        self.rng = random.Random(seed)
        self.seen = {}  # sn -> indices in the order fetched
        self.problems, self.errors = [], []
        self.verified = set()
        self.connections = 0

    def latest(self, sn):
        indices = self.seen.get(sn)
        return indices[-1] if indices else None

    def run(self):
        while not self.stop.is_set():
            try:
                peer = connect(self.port)
                self.connections += 1
                peer.sendall(RENDER_HELLO)
                if self.bind:
                    peer.sendall(bytes([3]) + sn_bytes(self.bind))
                self.fetch_until_leaving(peer)
            except (OSError, ConnectionError) as error:
                self.errors.append(f"{self.name}: {error!r}")
                time.sleep(0.2)

    def fetch_until_leaving(self, peer):
        while not self.stop.is_set():
            peer.sendall(bytes([1]))
            if self.rng.random() < self.churn:
                if self.rng.random() < 0.5:
                    peer.recv(self.rng.randrange(1, 64))
                    abort(peer)
                else:
                    self.read_reply(peer)
                    peer.close()
                time.sleep(self.rng.uniform(0, 0.1))
                return
            self.read_reply(peer)
            time.sleep(0.01)
        peer.close()

    def read_reply(self, peer):
        (count,) = receive_exactly(peer, 1)
        for _ in range(count):
            info = receive_exactly(peer, 21)
            sn = info[1:13].rstrip(b"\0").decode(errors="replace")
            size, index = struct.unpack("<II", info[13:21])
            payload = receive_exactly(peer, size)
            self.judge(sn, index, payload)

    def judge(self, sn, index, payload):
        if sn not in self.sizes:
            self.problems.append(f"{self.name}: a frame of unknown device {sn!r}")
            return
        if self.bind and sn != self.bind:
            self.problems.append(f"{self.name}: bound to {self.bind} but got {sn}")
        previous = self.latest(sn)
        if previous is not None and index < previous:
            self.problems.append(f"{self.name}: {sn} frame {index} after frame {previous}")
        self.seen.setdefault(sn, []).append(index)
        if (sn, index) not in self.verified:
            head, body = self.sizes[sn]
            if payload != frame_payload(sn, index, head, body):
                self.problems.append(f"{self.name}: {sn} frame {index} is not what was sent")
            self.verified.add((sn, index))


def check_peers(devices, renders):
    for render in renders:
        check(not render.problems, "; ".join(render.problems[:5]))
    for peer in devices + renders:
        check(not peer.errors, "a healthy peer was cut off: " + "; ".join(peer.errors[:3]))


def stop_all(stop, threads):
    stop.set()
    for thread in threads:
        thread.join(timeout=DEADLINE)
        check(not thread.is_alive(), f"{thread} did not finish")


# ---- Scenarios -------------------------------------------------------------------

SN_BIG, SN_SMALL = "000000000101", "000000000102"


def progress_of(render, sn, by):
    """Waits until render has seen by more frames of sn than now."""
    mark = render.latest(sn) or -1
    wait_for(lambda: (render.latest(sn) or -1) >= mark + by,
             f"{render.name} to get {by} more frames of {sn}")


def garbage_device(port):
    """An LZ4 frame that does not decompress, then bytes without a header."""
    peer = connect(port)
    peer.sendall(device_hello("000000000901"))
    junk = random.Random(1).randbytes(1000)
    peer.sendall(SYNC + struct.pack("<BII", 1, len(junk), 5) + b"\x7f" + junk)
    try:
        peer.sendall(b"NOT A HEADER" * 5000)
    except OSError:
        pass  # the mediator may already have dropped it
    return peer


def stalling_device(port):
    peer = connect(port)
    peer.sendall(device_hello("000000000902") + SYNC + b"\x00\x10")
    return peer


def four_gibibyte_device(port):
    """Announces 4 GiB, sends a megabyte of it, then falls silent."""
    peer = connect(port)
    peer.sendall(device_hello("000000000903") + SYNC + struct.pack("<BII", 0, 0xFFFFFFFF, 9) +
                 b"\x7f")
    try:
        peer.sendall(bytes(1 << 20))
    except OSError:
        pass
    return peer


def vanishing_render(port):
    """Asks for the frames and resets the connection after a few bytes."""
    peer = connect(port)
    peer.sendall(RENDER_HELLO + bytes([1]))
    receive_exactly(peer, 30)
    abort(peer)


def hostile(mediator):
    stop = threading.Event()
    sizes = {SN_BIG: (200000, 0), SN_SMALL: (300, 100)}
    devices = [Device(mediator.port, SN_BIG, *sizes[SN_BIG], fps=10, stop=stop),
               Device(mediator.port, SN_SMALL, *sizes[SN_SMALL], fps=50, stop=stop)]
    renders = [Render(mediator.port, "bound", sizes, stop, bind=SN_SMALL),
               Render(mediator.port, "all", sizes, stop)]
    for thread in devices + renders:
        thread.start()
    try:
        progress_of(renders[0], SN_SMALL, 5)
        progress_of(renders[1], SN_BIG, 2)
        hostile_peers = [garbage_device(mediator.port), stalling_device(mediator.port),
                         four_gibibyte_device(mediator.port)]
        for _ in range(3):
            vanishing_render(mediator.port)
        for peer, what in zip(hostile_peers, ("garbage", "a stall", "a 4 GiB frame")):
            wait_for(lambda: closed_by_mediator(peer), f"the mediator to drop the device with {what}")
            peer.close()
        check(mediator.alive(), "the mediator died")
        progress_of(renders[0], SN_SMALL, 10)
        progress_of(renders[1], SN_BIG, 3)
        progress_of(renders[1], SN_SMALL, 10)
    finally:
        stop_all(stop, devices + renders)
    check_peers(devices, renders)


def stalled_render(mediator):
    """Render clients that ask for frames and never read them hold up no other
    client and no device, for far less than the send time-out."""
    stop = threading.Event()
    sizes = {SN_BIG: (200000, 0), SN_SMALL: (300, 100)}
    devices = [Device(mediator.port, SN_BIG, *sizes[SN_BIG], fps=10, stop=stop),
               Device(mediator.port, SN_SMALL, *sizes[SN_SMALL], fps=50, stop=stop)]
    renders = [Render(mediator.port, "healthy", sizes, stop)]
    for thread in devices + renders:
        thread.start()
    stalled = []
    try:
        progress_of(renders[0], SN_BIG, 2)
        for _ in range(2):
            peer = connect(mediator.port)
            # Replies of 1.8 MB each, far more than the socket buffers hold.
            peer.sendall(RENDER_HELLO + bytes([1]) * 100)
            stalled.append(peer)
        time.sleep(1)
        start = time.monotonic()
        progress_of(renders[0], SN_SMALL, 20)
        progress_of(renders[0], SN_BIG, 5)
        took = time.monotonic() - start
        check(took < 5, f"the healthy client waited {took:.1f} s behind the stalled ones")
    finally:
        for peer in stalled:
            abort(peer)
        stop_all(stop, devices + renders)
    check_peers(devices, renders)


def soak(mediator, seconds):
    stop = threading.Event()
    rng = random.Random(20)
    sizes = {f"0000000002{i:02d}": (rng.randrange(0, 2000), rng.randrange(0, 1000))
             for i in range(8)}
    devices = [Device(mediator.port, sn, head, body, fps=rng.uniform(20, 60), stop=stop,
                      churn=0.02, seed=i) for i, (sn, (head, body)) in enumerate(sizes.items())]
    sns = list(sizes)
    renders = [Render(mediator.port, f"render{i}", sizes, stop,
                      bind=sns[i] if i < 2 else None, churn=0.03, seed=100 + i)
               for i in range(4)]
    for thread in devices + renders:
        thread.start()
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            check(mediator.alive(), "the mediator died")
            time.sleep(0.2)
    finally:
        stop_all(stop, devices + renders)
    check_peers(devices, renders)
    for sn in sns:
        frames = {index for render in renders for index in render.seen.get(sn, [])}
        check(len(frames) >= 5, f"only {len(frames)} frames of {sn} reached a render client")
    for render in renders[:2]:
        check(render.seen, f"{render.name}, bound to {render.bind}, got no frames")
    print(f"soak: {sum(len(r.verified) for r in renders)} distinct frames checked over "
          f"{sum(d.connections for d in devices)} device and "
          f"{sum(r.connections for r in renders)} render connections in {seconds} s")


# Each scenario with the mediator's socket time-out; hostile ends when every
# hostile peer has been dealt with, soak after --seconds.
SCENARIOS = {"hostile": (lambda mediator, seconds: hostile(mediator), 1000),
             "stalled_render": (lambda mediator, seconds: stalled_render(mediator), 30000),
             "soak": (soak, 3000)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mediator", required=True)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    scenario, timeout_ms = SCENARIOS[args.scenario]
    with tempfile.TemporaryDirectory(prefix="quorlane-mediator-faults-") as workdir:
        mediator = Mediator(args.mediator, workdir, timeout_ms)
        try:
            scenario(mediator, args.seconds)
            mediator.stop()
            return 0
        except Failure as failure:
            print("FAILED:", failure)
            print("---- mediator standard error (last lines)")
            print("\n".join(mediator.err().splitlines()[-20:]))
            return 1
        finally:
            mediator.kill()


if __name__ == "__main__":
    sys.exit(main())
