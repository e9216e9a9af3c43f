"""Raw-socket peers of quorlane-mediator on loopback, and the mediator process
under test: the wire messages, devices and render clients that check every
frame they get, and what the driver reads from /proc about the mediator
(descriptors, memory, the state of its side of a connection)."""
import os
import sys
import random
import re
import select
import signal
import socket
import struct
import subprocess
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from driver import (  # noqa: E402
    DEADLINE, RENDER_HELLO, Failure, abort, check, connect, descendants, device_hello,
    frame_upload, listening_port, list_reply, mediator_command, receive_exactly, sn_bytes,
    start_program, wait_for)

TURNED_AWAY = b"quorlane-mediator: turned away:"


# ---- Wire messages ------------------------------------------------------------

FETCH, LIST, BIND = bytes([1]), bytes([2]), 3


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
    """payload uploaded with method, LZ4 as one run of literals."""
    return frame_upload(lz4_literals(payload) if method == 1 else payload, index, method)


# ---- Sockets ------------------------------------------------------------------

def read_until_closed(peer, deadline):
    """Everything the mediator sends before it closes the connection; None
    when it is still open after deadline seconds."""
    peer.settimeout(0.1)
    received = b""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            chunk = peer.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            return received
        if not chunk:
            return received
        received += chunk
    return None


# ESTABLISHED, SYN_RECV (not accepted yet), CLOSE_WAIT (the peer closed, the
# mediator not yet), as a mask of TCP states
OPEN_STATES = (1 << 1) | (1 << 3) | (1 << 8)
NETLINK_SOCK_DIAG, SOCK_DIAG_BY_FAMILY = 4, 20
NLM_F_REQUEST, NLM_F_DUMP, NLMSG_ERROR, NLMSG_DONE = 0x1, 0x300, 2, 3


def mediator_open_ends(port):
    """The peer addresses of the connections whose mediator end is open, as
    the kernel lists them: unlike reading, this does not wait for what the
    mediator's send buffer still holds. Asked of the kernel's socket
    diagnostics for the open states only, so that the thousands of closed
    connections a busy machine holds cost neither the kernel nor the
    interpreter anything while a driver polls this often."""
    # inet_diag_req_v2: family, protocol, extensions, pad, states, socket id
    request = struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0, OPEN_STATES)
    request += bytes(48)
    header = struct.pack("=IHHII", 16 + len(request), SOCK_DIAG_BY_FAMILY,
                         NLM_F_REQUEST | NLM_F_DUMP, 1, 0)
    ends = []
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as diag:
        diag.sendall(header + request)
        while True:
            data, offset = diag.recv(1 << 16), 0
            while offset + 16 <= len(data):
                length, kind = struct.unpack_from("=IH", data, offset)
                if kind == NLMSG_DONE:
                    return ends
                if kind == NLMSG_ERROR:
                    raise OSError("the kernel refused the socket listing")
                # inet_diag_msg: family, state, timer, retransmits, then the
                # socket id: source and destination ports, then addresses
                local_port, peer_port = struct.unpack_from(">HH", data, offset + 20)
                if local_port == port:
                    ends.append((socket.inet_ntoa(data[offset + 40:offset + 44]), peer_port))
                offset += (length + 3) & ~3


def mediator_side_open(port, peer):
    """Whether the mediator's end of peer's connection is still open."""
    return peer.getsockname() in mediator_open_ends(port)


def dropped_within(port, peer, seconds):
    """Seconds until the mediator closed its end of peer's connection; fails
    after seconds."""
    start = time.monotonic()
    wait_for(lambda: not mediator_side_open(port, peer),
             f"the mediator to drop the connection from {peer.getsockname()}", deadline=seconds)
    return time.monotonic() - start


# ---- The mediator under test -----------------------------------------------------

def pss_bytes(pid):
    """Proportional set size of pid and all its descendants."""
    total = 0
    for member in descendants(pid):
        try:
            with open(f"/proc/{member}/smaps_rollup") as rollup:
                found = re.search(r"^Pss:\s+(\d+) kB", rollup.read(), re.M)
        except OSError:
            continue
        if found:
            total += int(found.group(1)) * 1024
    return total


class Mediator:
    """The program on port 0 of every loopback address. Standard error goes
    to a file, or with pipes both outputs go to pipes that the driver drains
    until close_pipes()."""

    def __init__(self, program, workdir, timeout_ms, options=(), pipes=False, wine_run=None):
        self.err_path = os.path.join(workdir, "mediator.err")
        # Under Wine (wine_run: the build's wrapper) the descriptors in /proc
        # are Wine's, not the program's, and no SIGTERM reaches the program:
        # descriptors are not checked and a stop kills the process group.
        self.wine = wine_run is not None
        command = [*([wine_run] if self.wine else []),
                   *mediator_command(program, "--timeout-ms", str(timeout_ms), *options)]
        self.drains = []
        if pipes:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            start_new_session=self.wine)
            self.drains = [PipeDrain(self.process.stdout), PipeDrain(self.process.stderr)]
        else:
            command += ["--log", os.path.join(workdir, "mediator.log")]
            self.process = start_program(command, self.err_path, start_new_session=self.wine)
        self.port = listening_port(self.err, self.process)
        self.baseline_fds = None if self.wine else self.fds()

    def err_bytes(self):
        if self.drains:
            return self.drains[1].received
        with open(self.err_path, "rb") as f:
            return f.read()

    def err(self):
        return self.err_bytes().decode("utf-8", errors="replace")

    def close_pipes(self):
        """The reader of both outputs goes away, as `quorlane-mediator | head` does."""
        for drain in self.drains:
            drain.close()

    def fds(self):
        check(self.alive(), f"the mediator died with {self.process.returncode}")
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def pss(self):
        return pss_bytes(self.process.pid)

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        """Waits for the clients' descriptors to go, then stops the mediator."""
        if self.wine:
            check(self.alive(), f"the mediator died with {self.process.returncode}")
            self.kill()
            return
        wait_for(lambda: self.fds() == self.baseline_fds,
                 f"the mediator to close its clients' descriptors (baseline {self.baseline_fds})",
                 deadline=15)
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise Failure("the mediator did not stop within 10 s of SIGTERM")
        check(code == 0, f"the mediator exited with {code} on SIGTERM")

    def kill(self):
        for drain in self.drains:
            drain.close()
        if self.alive():
            if self.wine:
                os.killpg(self.process.pid, signal.SIGKILL)
            else:
                self.process.kill()
            self.process.wait()


class PipeDrain(threading.Thread):
    """Reads one of the mediator's output pipes until closed."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe, self.received = pipe, b""
        self.closing = threading.Event()
        self.start()

    def run(self):
        descriptor = self.pipe.fileno()
        while not self.closing.is_set():
            if select.select([descriptor], [], [], 0.1)[0]:
                chunk = os.read(descriptor, 65536)
                if not chunk:
                    break
                self.received += chunk
        self.pipe.close()

    def close(self):
        self.closing.set()
        self.join(timeout=DEADLINE)


# ---- Healthy peers ---------------------------------------------------------------

class Device(threading.Thread):
    """Uploads frames of known content with rising indices at a steady rate,
    raw and LZ4 in turn. With churn it now and then leaves (orderly between
    frames, or by a reset in the middle of one) and comes back, its indices
    going on rising."""

    def __init__(self, port, sn, head, body, fps, stop, churn=0.0, seed=0, source="127.0.0.1"):
        super().__init__(daemon=True)
        self.port, self.sn, self.head, self.body = port, sn, head, body
        self.period, self.stop, self.churn = 1.0 / fps, stop, churn
        self.source = source
        self.rng = random.Random(seed)
        self.next_index = 0
        self.connections = 0
        self.address = None  # where the latest connection comes from
        self.connected_at = None
        self.errors = []

    def run(self):
        while not self.stop.is_set():
            try:
                peer = connect(self.port, self.source)
                self.address = peer.getsockname()
                self.connected_at = time.monotonic()
                self.connections += 1
                peer.sendall(device_hello(self.sn))
                self.upload_until_leaving(peer)
            except OSError as error:
                self.errors.append(f"{self.sn} frame {self.next_index}: {error!r}")
                time.sleep(0.2)

    def upload_until_leaving(self, peer):
        due = time.monotonic()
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
                self.wait_until_seen_leaving()
                time.sleep(self.rng.uniform(0, 0.2))
                return
            peer.sendall(message)
            # On a schedule, so that the rate stays put when the driver is
            # slow; a late frame is not caught up.
            due = max(due + self.period, time.monotonic())
            self.stop.wait(due - time.monotonic())
        peer.close()


    def wait_until_seen_leaving(self):
        """Until the mediator has closed its end of the connection just left.
        A device back before the mediator saw it go finds its SN still in
        use: the conflict that a scenario of its own is about, not churn."""
        end = time.monotonic() + DEADLINE
        while self.address in mediator_open_ends(self.port):
            if time.monotonic() > end:
                self.errors.append(f"{self.sn}: the mediator kept its connection from "
                                   f"{self.address} open")
                return
            time.sleep(0.01)


class Render(threading.Thread):
    """Fetches in a loop, optionally bound to some devices, and checks every
    frame against what its device sent. Every tenth request lists the
    devices instead. With churn it now and then leaves (orderly, or by a
    reset in the middle of a reply) and comes back. pause: seconds between
    fetches; with none it fetches as fast as the mediator answers, which
    holds a fetch until a frame is new."""

    def __init__(self, port, name, sizes, stop, bind=(), churn=0.0, seed=0, source="127.0.0.1",
                 pause=0.01):
        super().__init__(daemon=True)
        self.port, self.name, self.sizes, self.stop = port, name, sizes, stop
        self.bind, self.churn, self.source, self.pause = tuple(bind), churn, source, pause
        self.rng = random.Random(seed)
        self.seen = {}  # sn -> indices in the order fetched
        self.new_frames = []  # (time, sn) of each frame index seen first
        self.listed = set()  # every SN a device list named
        self.problems, self.errors = [], []
        self.verified = set()
        self.connections = 0

    def latest(self, sn):
        indices = self.seen.get(sn)
        return indices[-1] if indices else None

    def first_frame_at(self, sn):
        return next((at for at, seen in list(self.new_frames) if seen == sn), None)

    def new_frame_rate(self, sns, start, end):
        """New frames of sns per second between start and end."""
        count = sum(1 for at, sn in list(self.new_frames) if start <= at < end and sn in sns)
        return count / (end - start)

    def run(self):
        while not self.stop.is_set():
            try:
                peer = connect(self.port, self.source)
                self.connections += 1
                peer.sendall(RENDER_HELLO)
                for sn in self.bind:
                    peer.sendall(bytes([BIND]) + sn_bytes(sn))
                self.fetch_until_leaving(peer)
            except (OSError, ConnectionError) as error:
                self.errors.append(f"{self.name}: {error!r}")
                time.sleep(0.2)

    def fetch_until_leaving(self, peer):
        requests = 0
        while not self.stop.is_set():
            requests += 1
            if requests % 10 == 0:
                peer.sendall(LIST)
                self.listed.update(list_reply(peer))
                continue
            peer.sendall(FETCH)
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
            if self.pause:
                time.sleep(self.pause)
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
        if self.bind and sn not in self.bind:
            self.problems.append(f"{self.name}: bound to {self.bind} but got {sn}")
        previous = self.latest(sn)
        if previous is not None and index < previous:
            self.problems.append(f"{self.name}: {sn} frame {index} after frame {previous}")
        if previous is None or index > previous:
            self.new_frames.append((time.monotonic(), sn))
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


# ---- A hostile upstream mediator ---------------------------------------------------

class HostileUpstream(threading.Thread):
    """A mediator on loopback that lies to the mediators relaying it (--upstream):
    its device lists name the SNs in listed (which the driver may change);
    a fetch bound to an SN in forged gets a made-up frame of that SN, a new
    index each time; a connection bound to any other SN is ended at once.
    Counts the connections it took, the lists it answered and the binds per
    SN."""

    def __init__(self, listed, forged, stop):
        super().__init__(daemon=True)
        self.listed, self.forged, self.stop = list(listed), set(forged), stop
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(512)
        self.server.settimeout(0.1)
        self.port = self.server.getsockname()[1]
        self.connections = self.lists = 0
        self.binds = {}
        self.start()

    def run(self):
        while not self.stop.is_set():
            try:
                peer, _ = self.server.accept()
            except socket.timeout:
                continue
            self.connections += 1
            threading.Thread(target=self.serve, args=(peer,), daemon=True).start()
        self.server.close()

    def serve(self, peer):
        peer.settimeout(0.2)
        with peer:
            try:
                receive_exactly(peer, 14)  # the render client's hello
                self.answer_until_done(peer)
            except OSError:
                pass  # the relaying mediator went, or the driver stopped

    def answer_until_done(self, peer):
        bound, index = None, 0
        while not self.stop.is_set():
            try:
                command = peer.recv(1)
            except socket.timeout:
                continue
            if not command:
                return
            if command == LIST:
                listed = list(self.listed)
                peer.sendall(bytes([len(listed)]) + b"".join(sn_bytes(sn) for sn in listed))
                self.lists += 1
            elif command[0] == BIND:
                bound = receive_exactly(peer, 12).rstrip(b"\0").decode()
                self.binds[bound] = self.binds.get(bound, 0) + 1
                if bound not in self.forged:
                    return
            elif command == FETCH and bound is None:
                peer.sendall(bytes([0]))
            elif command == FETCH:
                # Held as a mediator's --hold-ms holds it, then a new frame.
                self.stop.wait(0.05)
                payload = frame_payload(bound, index, 10, 0)
                peer.sendall(bytes([1]) + bytes([1]) + sn_bytes(bound) +
                             struct.pack("<II", len(payload), index) + payload)
                index += 1
