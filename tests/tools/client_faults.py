#!/usr/bin/env python3
"""quorlane-device and quorlane-render against mediators that misbehave.

Each scenario runs a real client program against a raw-socket fake mediator
on loopback that closes, stalls, floods or turns the client away, and judges
the client by its standard error, its exit, its connections and its memory.

    client_faults.py --mediator M --device D --render R SCENARIO
"""
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

from end_to_end import (DEADLINE, RENDER_HELLO, Failure, check, receive_exactly, run,
                        wait_for)

HELLO_SIZE = len(RENDER_HELLO)
SN = "000000000011"
STOP_BOUND = 1.5  # seconds from a stop signal to the exit, also mid-call


class FakeMediator:
    """A listener on 127.0.0.1 whose every connection is served by
    serve(fake, peer) on a thread of its own; what the serving functions
    below count and wait for lives here."""

    def __init__(self, session, serve):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.serve = serve
        self.lock = threading.Lock()
        self.peers = []
        self.fetches = 0
        self.stalled = threading.Event()  # a client is now blocked on this fake
        self.closing = threading.Event()
        session.cleanups.append(self.close)
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def connections(self):
        with self.lock:
            return len(self.peers)

    def count_fetch(self):
        with self.lock:
            self.fetches += 1
            return self.fetches

    def close(self):
        self.closing.set()
        with self.lock:
            sockets = [self.listener] + self.peers
        for sock in sockets:
            end(sock)

    def _accept(self):
        while not self.closing.is_set():
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.peers.append(peer)
            threading.Thread(target=self._serve, args=(peer,), daemon=True).start()

    def _serve(self, peer):
        try:
            self.serve(self, peer)
        except (OSError, Failure):
            pass  # the client went away, or the fake was closed
        end(peer)


def end(sock):
    """Closes a socket, waking a thread blocked on it."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


# Wire bytes of the replies.

def point_payload(points):
    """A payload of `points` head points of 9 bytes each, and no body points."""
    return struct.pack("<II", points, 0) + bytes(9 * points) + struct.pack("<II", 0, 0)


def frame_record(sn, index, payload):
    info = bytes([1]) + sn.ljust(12, b"\0") + struct.pack("<II", len(payload), index)
    return info + payload


def device_list(sns):
    return bytes([len(sns)]) + b"".join(sn.ljust(12, b"\0") for sn in sns)


def commands(peer):
    """The command bytes of a render client, until it closes."""
    while True:
        command = peer.recv(1)
        if not command:
            return
        yield command[0]


# Ways to serve a client: fake(peer) after the accept.

def close_on_fetch(fake, peer):
    receive_exactly(peer, HELLO_SIZE)
    for command in commands(peer):
        if command == 1:
            return
        peer.sendall(device_list([]))


def half_reply(fake, peer):
    """Lists one device, then answers a fetch with half its frame and stalls."""
    receive_exactly(peer, HELLO_SIZE)
    for command in commands(peer):
        if command == 2:
            peer.sendall(device_list([SN.encode()]))
            continue
        record = frame_record(SN.encode(), 1, point_payload(20000))
        peer.sendall(bytes([1]) + record[:len(record) // 2])
        fake.stalled.set()
        fake.closing.wait()
        return


def never_read(fake, peer):
    """Takes a device's hello and then reads nothing, so its sends fill up."""
    receive_exactly(peer, HELLO_SIZE)
    fake.stalled.set()
    fake.closing.wait()


def new_devices_every_fetch(fake, peer):
    """Answers every fetch with 255 devices never seen before, tiny frames."""
    receive_exactly(peer, HELLO_SIZE)
    for command in commands(peer):
        if command == 2:
            peer.sendall(device_list([]))
            continue
        fetch = fake.count_fetch()
        records = b"".join(frame_record(b"%06d%06d" % (fetch, i), fetch, point_payload(1))
                           for i in range(255))
        peer.sendall(bytes([255]) + records)


def one_odd_device(fake, peer):
    """One device whose SN carries a terminal colour code."""
    sn = b"\x1b[31mX"
    receive_exactly(peer, HELLO_SIZE)
    for command in commands(peer):
        if command == 2:
            peer.sendall(device_list([sn]))
        else:
            peer.sendall(bytes([1]) + frame_record(sn, fake.count_fetch(), point_payload(1)))


def no_devices(fake, peer):
    receive_exactly(peer, HELLO_SIZE)
    for command in commands(peer):
        peer.sendall(device_list([]))  # the same byte, 0, answers a list and a fetch


def read_everything(fake, peer):
    while peer.recv(65536):
        pass


def turn_away(reason):
    def serve(fake, peer):
        receive_exactly(peer, HELLO_SIZE)
        peer.sendall(b"quorlane-mediator: turned away: " + reason + b"\n")
        peer.shutdown(socket.SHUT_WR)
        peer.settimeout(2)
        read_everything(fake, peer)  # until the device closes, so that it gets the line
    return serve


# Helpers of the scenarios.

def stop_within(s, name, how, bound=STOP_BOUND):
    """Signals a program and waits for its exit; the exit code."""
    process = s.processes[name]
    check(process.poll() is None, f"{name} ended before it was stopped: {s.err(name)[-300:]}")
    start = time.monotonic()
    process.send_signal(how)
    try:
        code = process.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        raise Failure(f"{name} ignored {how.name}")
    took = time.monotonic() - start
    check(took <= bound, f"{name} took {took:.2f} s to stop on {how.name}")
    return code


def client(s, kind, name, port, *extra):
    if kind == "render":
        return s.render(name, port, *extra)
    return s.device(name, port, SN, "--points", "200000", "--raw", "--fps", "60", *extra)


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failure("no VmRSS line")


# Scenarios.

def render_backoff(s):
    """A render client whose every fetch is answered by a close backs off
    instead of reconnecting at once, says why, and still stops at once."""
    fake = FakeMediator(s, close_on_fetch)
    s.render("viewer", fake.port)
    time.sleep(4)
    # 250 + 500 + 1000 + 2000 ms of back-off fit 4 s: five connections.
    check(1 <= fake.connections <= 6, f"{fake.connections} connections in 4 s")
    check(f"fetch from 127.0.0.1:{fake.port} failed: " in s.err("viewer")
          and "; reconnecting in 2 s" in s.err("viewer"), "no failure with address and back-off")
    lines = s.err("viewer").count("failed: ")
    check(lines <= fake.connections, f"{lines} failure lines for {fake.connections} connections")
    check(stop_within(s, "viewer", signal.SIGTERM) == 0, "the render client failed")


STALLS = [
    # (client, fake mediator, what blocks the client)
    ("render", half_reply, "half a reply"),
    ("device", never_read, "a mediator that reads no frames"),
]


def stalled_mediator(s):
    """A call blocked on a stalled mediator ends at once on SIGINT or SIGTERM,
    and on its own at the deadline."""
    for kind, serve, what in STALLS:
        for how in (signal.SIGINT, signal.SIGTERM):
            fake = FakeMediator(s, serve)
            name = f"{kind}_{how.name}"
            client(s, kind, name, fake.port, "--timeout-ms", "60000")
            check(fake.stalled.wait(DEADLINE), f"{name}: never reached {what}")
            time.sleep(0.5)  # into the blocked call
            check(stop_within(s, name, how) == 0, f"{name}: exit code after {what}")
            fake.close()
        fake = FakeMediator(s, serve)
        name = f"{kind}_deadline"
        client(s, kind, name, fake.port, "--timeout-ms", "500")
        wait_for(lambda: "timed out (KINECT_ERR_TIMEOUT (15))" in s.err(name),
                 f"{name}: the deadline to end the call blocked on {what}", deadline=10)
        check(f"127.0.0.1:{fake.port}" in s.err(name), f"{name}: the address is not named")
        fake.close()


def many_devices(s):
    """A mediator announcing 255 new devices in every reply does not grow the
    render client's memory: it keeps the latest fetch's devices only."""
    fake = FakeMediator(s, new_devices_every_fetch)
    viewer = s.render("viewer", fake.port, "--fps", "50")
    peak = 0
    end = time.monotonic() + DEADLINE
    while fake.fetches < 20:
        check(viewer.poll() is None, f"the render client ended: {s.err('viewer')[-300:]}")
        check(time.monotonic() < end, f"only {fake.fetches} fetches")
        peak = max(peak, resident_kb(viewer.pid))
        time.sleep(0.01)
    peak = max(peak, resident_kb(viewer.pid))
    check(peak < 200 * 1024, f"resident memory reached {peak // 1024} MB over 20 fetches")
    check(stop_within(s, "viewer", signal.SIGTERM) == 0, "the render client failed")
    devices, _ = s.summary("viewer")
    fetches = {sn[:6] for sn in devices}  # an SN starts with the number of its fetch
    check(len(devices) == 255 and len(fetches) == 1,
          f"{len(devices)} devices of fetches {sorted(fetches)[:5]} kept at the end")


def turned_away(s):
    """A device turned away says why, with the peer's text escaped, and
    tries again with a growing back-off."""
    fake = FakeMediator(s, turn_away(b"SN in use \x1b[2J"))
    s.device("camera", fake.port, SN)
    expected = (f"the mediator at 127.0.0.1:{fake.port} turned SN {SN} away: "
                "SN in use \\x1b[2J; trying again in ")
    wait_for(lambda: s.err("camera").count(expected) >= 3, "three turn-aways")
    err = s.err("camera")
    check(expected + "250 ms" in err and expected + "500 ms" in err and expected + "1 s" in err,
          f"the back-off did not grow: {err[-400:]}")
    check("\x1b" not in err, "a control character reached standard error")
    check(fake.connections >= 3, f"{fake.connections} connections")
    check(s.stop("camera", signal.SIGTERM) == 0, "the device failed")


def odd_sns(s):
    """SNs with control characters are printed escaped: a device's from the
    mediator by quorlane-render, and a bad --sn by quorlane-device's refusal."""
    fake = FakeMediator(s, one_odd_device)
    s.render("viewer", fake.port, "--fps", "20")
    wait_for(lambda: " | \\x1b[31mX #" in s.err("viewer"), "a status line with the device")
    check("devices on offer: \\x1b[31mX" in s.err("viewer"), "the device list line")
    check(stop_within(s, "viewer", signal.SIGTERM) == 0, "the render client failed")
    check("\x1b" not in s.err("viewer"), "a control character reached standard error")
    check("sn=\\x1b[31mX " in open(s.path("viewer.summary")).read(), "the summary's SN")

    refused = subprocess.run([s.programs.device, "--server", f"127.0.0.1:{fake.port}",
                              "--sn", "\x1b[31mX"], capture_output=True, timeout=DEADLINE)
    check(refused.returncode != 0 and b"printable" in refused.stderr,
          f"a device SN with a control character was accepted: {refused}")
    check(b"\x1b" not in refused.stdout + refused.stderr, "the refusal echoed the control code")


CLOSED_OUTPUT = [
    # (client, fake mediator)
    ("render", no_devices),
    ("device", read_everything),
]


def closed_output(s):
    """A client whose standard output and error were closed by their reader
    keeps running and exits 0 on SIGTERM, not killed by SIGPIPE."""
    for kind, serve in CLOSED_OUTPUT:
        fake = FakeMediator(s, serve)
        program = s.programs.render if kind == "render" else s.programs.device
        argv = [program, "--server", f"127.0.0.1:{fake.port}"]
        if kind == "device":
            argv += ["--sn", SN, "--points", "1000"]
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        s.processes[kind] = process
        process.stdout.read(1)  # the first line is on its way
        process.stdout.close()
        time.sleep(1.5)  # status and log lines written to nobody
        check(process.poll() is None, f"{kind} ended with {process.returncode} once unread")
        check(stop_within(s, kind, signal.SIGTERM) == 0, f"{kind}: exit code on SIGTERM")
        fake.close()


SCENARIOS = {f.__name__: f for f in (render_backoff, stalled_mediator, many_devices, turned_away,
                                      odd_sns, closed_output)}

if __name__ == "__main__":
    sys.exit(run(SCENARIOS, __doc__))
