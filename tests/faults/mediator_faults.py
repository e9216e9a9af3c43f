#!/usr/bin/env python3
"""Fault tests of quorlane-mediator with raw-socket peers on loopback.

hostile: healthy devices and render clients keep being served while one
device sends garbage, one stalls, one announces a 4 GiB frame and render
clients vanish in the middle of a reply.

stalled_render: render clients that never read their replies hold up no other
client and no device.

soak: eight devices and four render clients connect and disconnect at random
(orderly or by a reset in the middle of a message) for a bounded time.

hold: with --hold-ms, a fetch that has nothing new waits for the hold and
then gets the same bytes as before; one waiting when a frame arrives gets it
at once; a client fetching as fast as it can gets every frame, each once.

extension_bytes, extension_sixteen: render clients asking for new frames only
and frames as sent get the grant, then only new frames, LZ4 blocks as their
devices uploaded them, while plain clients beside them get the same bytes as
without them; a client of sixteen devices gets every frame exactly once.

The attacks (ATTACKS below) each run beside a legitimate pair, a device at a
steady 40 fps and a render client fetching as fast as it can, and compare the
pair's rate of new frames before and during the attack.

In all of them, every frame a render client receives must be the bytes its
device sent under that index, a device's indices only increase as a client
sees them, and at the end the mediator holds no more descriptors than when it
started and exits cleanly on SIGTERM (a sanitizer build checks for leaks
there).

    mediator_faults.py --mediator PATH [--wine-run WRAPPER] [--seconds N] SCENARIO

With --wine-run, the Windows program runs under Wine through the build's
wrapper; the descriptor checks are left out there.
"""
import argparse
import contextlib
import dataclasses
import multiprocessing
import os
import random
import resource
import socket
import struct
import sys
import tempfile
import threading
import time
from typing import Callable

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from driver import (  # noqa: E402
    DEADLINE, RENDER_HELLO, SYNC, Failure, abort, check, closed_by_peer, connect, device_hello,
    frame_upload, list_reply, receive_exactly, sn_bytes, wait_for)
from relay_peers import (  # noqa: E402
    BIND, FETCH, LIST, TURNED_AWAY, Device, Mediator, Render, check_peers, dropped_within,
    frame_payload, lz4_literals, mediator_open_ends, mediator_side_open, read_until_closed,
    stop_all, upload)


# ---- Hostile peers, stalled readers and a soak ----------------------------------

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
    renders = [Render(mediator.port, "bound", sizes, stop, bind=(SN_SMALL,)),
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
            wait_for(lambda: closed_by_peer(peer),
                     f"the mediator to drop the device with {what}")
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
                      bind=(sns[i],) if i < 2 else (), churn=0.03, seed=100 + i)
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


# ---- Fetches held for a frame not yet sent ---------------------------------------

HOLD_MS = 1500
SN_HELD, SN_STREAMED = "000000000103", "000000000104"
HELD_SIZE = (300, 100)


def read_reply_bytes(peer):
    """A whole fetch reply, as it came."""
    (count,) = head = receive_exactly(peer, 1)
    reply = head
    for _ in range(count):
        info = receive_exactly(peer, 21)
        (size,) = struct.unpack("<I", info[13:17])
        reply += info + receive_exactly(peer, size)
    return reply


def frame_index(reply):
    """The index of the first frame in a reply: behind the count, the frame
    info's type, SN and size."""
    return struct.unpack("<I", reply[18:22])[0]


def timed_fetch(peer, meanwhile=None):
    """The reply to one fetch and the seconds it took; meanwhile runs after
    the fetch went out."""
    start = time.monotonic()
    peer.sendall(FETCH)
    if meanwhile:
        meanwhile()
    reply = read_reply_bytes(peer)
    return reply, time.monotonic() - start


def held_frame(index):
    return upload(0, frame_payload(SN_HELD, index, *HELD_SIZE), index)


def check_held(seconds, what):
    # At least the hold; the upper bound only guards against a hang.
    check(HOLD_MS / 1000 - 0.05 <= seconds < HOLD_MS / 1000 + 10,
          f"{what} took {seconds:.2f} s, not the hold of {HOLD_MS} ms")


def fetch_stream(port, sn, seconds):
    """The frame indices that a client bound to sn gets in seconds of fetching
    as fast as it can, each frame checked against what its device sent."""
    peer = connect(port)
    peer.sendall(RENDER_HELLO + bytes([BIND]) + sn_bytes(sn))
    indices = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        peer.sendall(FETCH)
        reply = read_reply_bytes(peer)
        if reply == b"\x00":
            continue
        index = frame_index(reply)
        check(reply[22:] == frame_payload(sn, index, *HELD_SIZE), f"frame {index} is not what was sent")
        indices.append(index)
    peer.close()
    return indices


def hold(mediator):
    render = connect(mediator.port)
    render.sendall(RENDER_HELLO)
    reply, seconds = timed_fetch(render)
    check(reply == b"\x00", f"with no device the reply is {reply[:8]!r}, not an empty list")
    check_held(seconds, "a fetch with no device")

    device = connect(mediator.port)
    device.sendall(device_hello(SN_HELD) + held_frame(0))
    wait_for(lambda: timed_fetch(render)[0] != b"\x00", "the device's first frame")
    quiet, seconds = timed_fetch(render)
    check_held(seconds, "a fetch on a quiet device")
    check(quiet[0] == 1 and frame_index(quiet) == 0, "the held fetch does not carry frame 0")
    again, _ = timed_fetch(render)
    check(again == quiet, "a held reply differs from the one before on a quiet device")

    def upload_soon():
        time.sleep(0.2)
        device.sendall(held_frame(1))
    fresh, seconds = timed_fetch(render, upload_soon)
    check(frame_index(fresh) == 1, "the waiting fetch does not carry frame 1")
    check(seconds < HOLD_MS / 1000 - 0.5,
          f"a fetch waiting when frame 1 came took {seconds:.2f} s, about the whole hold")
    device.close()

    render.close()

    stop = threading.Event()
    streaming = Device(mediator.port, SN_STREAMED, *HELD_SIZE, fps=10, stop=stop)
    streaming.start()
    try:
        indices = fetch_stream(mediator.port, SN_STREAMED, seconds=3)
    finally:
        stop_all(stop, [streaming])
    check(len(indices) >= 10 and indices == list(range(indices[0], indices[-1] + 1)),
          f"a client fetching as fast as it can got frames {indices}, not each one once")
    check_peers([streaming], [])


# ---- The render extension: new frames only, frames as sent --------------------------

EXT_TAG = b"quorlane-ext"
NEW_ONLY, AS_SENT = 1, 2
LZ4_FLAG, GRANT_MARK = 0x80000000, 0xFFFFFFFF
EXT_HOLD_MS = 300
EXT_SIZE = (60, 20)


def extension_hello(options):
    return bytes([2, options]) + EXT_TAG


def info_block(sn, size, index, data_type=1):
    return bytes([data_type]) + sn_bytes(sn) + struct.pack("<II", size, index)


def grant_block(granted):
    return bytes([granted]) + EXT_TAG + struct.pack("<II", GRANT_MARK, 0)


def ext_frame(sn, index):
    return frame_payload(sn, index, *EXT_SIZE)


def plain_block(sn, index):
    payload = ext_frame(sn, index)
    return info_block(sn, len(payload), index) + payload


def as_sent_block(sn, index, lz4):
    """A frame as its device uploaded it (LZ4 as one run of literals)."""
    if not lz4:
        return plain_block(sn, index)
    block = lz4_literals(ext_frame(sn, index))
    return info_block(sn, len(block) | LZ4_FLAG, index) + block


def fetched(peer):
    peer.sendall(FETCH)
    return read_reply_bytes_as_sent(peer)


def read_reply_bytes_as_sent(peer):
    """A whole fetch reply, as it came; as-sent sizes lose their flag and
    the grant block has no payload."""
    (count,) = head = receive_exactly(peer, 1)
    reply = head
    for _ in range(count):
        info = receive_exactly(peer, 21)
        (size,) = struct.unpack("<I", info[13:17])
        size = 0 if size == GRANT_MARK else size & ~LZ4_FLAG
        reply += info + receive_exactly(peer, size)
    return reply


def extension_bytes(mediator):
    """Plain clients get the same bytes with extension clients beside them
    as without; extension clients get the grant, then frames as sent and
    only new ones."""
    sn_a, sn_b = "000000000201", "000000000202"
    device_a, device_b = connect(mediator.port), connect(mediator.port)
    device_a.sendall(device_hello(sn_a) + upload(1, ext_frame(sn_a, 5), 5))
    device_b.sendall(device_hello(sn_b) + upload(0, ext_frame(sn_b, 6), 6))
    plain = connect(mediator.port)
    plain.sendall(RENDER_HELLO)
    both = bytes([2]) + plain_block(sn_a, 5) + plain_block(sn_b, 6)
    wait_for(lambda: fetched(plain) == both, "the plain client to get both devices' frames")
    plain.sendall(LIST)
    check(list_reply(plain) == [sn_a.encode(), sn_b.encode()], "the device list changed")

    asking = connect(mediator.port)
    asking.sendall(extension_hello(NEW_ONLY | AS_SENT))
    # Frames received before the client came were inflated on receipt.
    first = fetched(asking)
    check(first == bytes([3]) + grant_block(3) + plain_block(sn_a, 5) + plain_block(sn_b, 6),
          f"the first reply to an extension client is {first[:40]!r}")
    check(fetched(plain) == both, "a plain client's reply changed beside an extension client")
    nothing = fetched(asking)
    check(nothing == b"\x00", f"with nothing new the reply is {nothing[:40]!r}")

    # Now the device's LZ4 frames are kept as sent, and inflated for plain replies.
    device_a.sendall(upload(1, ext_frame(sn_a, 7), 7))
    fresh = bytes([1]) + as_sent_block(sn_a, 7, True)
    wait_for(lambda: fetched(asking) == fresh, "frame 7 as sent, alone")
    later = connect(mediator.port)
    later.sendall(RENDER_HELLO)
    inflated = bytes([2]) + plain_block(sn_a, 7) + plain_block(sn_b, 6)
    check(fetched(plain) == inflated, "the plain client's frame 7 is not the inflated upload")
    check(fetched(later) == inflated, "a second plain client's frame 7 differs")
    new_only = connect(mediator.port)
    new_only.sendall(extension_hello(NEW_ONLY))
    check(fetched(new_only) == bytes([3]) + grant_block(1) + inflated[1:],
          "a client asking for new frames only gets frames as sent")
    device_b.sendall(upload(1, ext_frame(sn_b, 8), 8))
    wait_for(lambda: fetched(new_only) == bytes([1]) + plain_block(sn_b, 8),
             "frame 8 alone and inflated for a client that takes frames plain")

    # A block that does not inflate reaches the client that takes frames as
    # sent; plain clients go without it.
    junk = random.Random(3).randbytes(200)
    device_b.sendall(frame_upload(junk, 9, 1))
    bad = bytes([1]) + info_block(sn_b, len(junk) | LZ4_FLAG, 9) + junk
    wait_for(lambda: fetched(asking) == bad, "the junk block as sent")
    check(fetched(plain) == bytes([1]) + plain_block(sn_a, 7),
          "a plain client got a frame that does not inflate")
    for peer in (device_a, device_b, plain, asking, later, new_only):
        peer.close()


class ExtensionClient(threading.Thread):
    """Fetches back to back with both options and records each frame's index
    per SN, every frame checked against what its device uploaded."""

    def __init__(self, port, stop):
        super().__init__(daemon=True)
        self.peer = connect(port)
        self.peer.sendall(extension_hello(NEW_ONLY | AS_SENT))
        self.stop, self.seen, self.problems, self.empty = stop, {}, [], 0

    def run(self):
        first = True
        while not self.stop.is_set():
            self.peer.sendall(FETCH)
            (count,) = receive_exactly(self.peer, 1)
            self.empty += count == 0
            for _ in range(count):
                info = receive_exactly(self.peer, 21)
                size, index = struct.unpack("<II", info[13:21])
                if first and size == GRANT_MARK:
                    first = False
                    continue
                sn = info[1:13].rstrip(b"\0").decode()
                payload = receive_exactly(self.peer, size & ~LZ4_FLAG)
                if info + payload != as_sent_block(sn, index, index % 2 == 1):
                    self.problems.append(f"{sn} frame {index} is not as it was sent")
                self.seen.setdefault(sn, []).append(index)
            first = False
        self.peer.close()


def extension_sixteen(mediator, seconds):
    """A client of sixteen devices with new frames only gets every frame
    exactly once, as sent, while a plain client fetches the inflated frames
    beside it."""
    sns = [f"{300 + i:012d}" for i in range(16)]
    rounds = max(6, min(20, int(seconds)))
    stop = threading.Event()
    asking = ExtensionClient(mediator.port, stop)
    plain = Render(mediator.port, "plain", {sn: EXT_SIZE for sn in sns}, stop, pause=0)
    devices = [connect(mediator.port) for _ in sns]
    for device, sn in zip(devices, sns):
        device.sendall(device_hello(sn))
    wait_for(lambda: len(list_reply_of(mediator.port)) == len(sns), "the sixteen devices")
    asking.start()
    plain.start()
    order = random.Random(16)
    try:
        for index in range(rounds):
            for i in order.sample(range(len(sns)), len(sns)):
                devices[i].sendall(upload(index % 2, ext_frame(sns[i], index), index))
            wait_for(lambda: all(asking.seen.get(sn, [None])[-1] == index for sn in sns),
                     f"round {index} at the extension client")
        empty_before = asking.empty
        wait_for(lambda: asking.empty >= empty_before + 2, "replies with nothing new")
    finally:
        stop_all(stop, [asking, plain])
        for device in devices:
            device.close()
    check(not asking.problems, "; ".join(asking.problems[:5]))
    for sn in sns:
        check(asking.seen.get(sn) == list(range(rounds)),
              f"{sn}: the extension client got frames {asking.seen.get(sn)}, not each once")
    check_peers([], [plain])
    check(any(plain.seen.values()), "the plain client got no frame")


def list_reply_of(port):
    peer = connect(port)
    peer.sendall(RENDER_HELLO + LIST)
    sns = list_reply(peer)
    peer.close()
    return sns


# ---- Attacks beside a legitimate pair ----------------------------------------------

TIMEOUT_MS = 3000  # --timeout-ms of the attack runs
HELLO_DEADLINE = 1.0  # the default --hello-timeout-ms, in seconds
SLACK = 2.0  # seconds a drop may come after its deadline
PAIR_FPS = 40
PAIR_SIZE = (20, 20)  # head and body points: 376-byte frames
RATE_KEPT = 0.9
BASELINE_SECONDS = 2.0
ATTACK_MIN_SECONDS = 3.0
CAMERA_SN = "000000000500"


def attacker_address(i):
    """One of 127.0.0.2 .. 127.0.0.9, so that per-address caps do not hide a flood."""
    return f"127.0.0.{2 + i % 8}"


class Scene:
    """The mediator and its legitimate pair: devices at a steady rate and one
    render client fetching as fast as it can, all from source. bind makes the
    render client ask for the pair's devices only."""

    def __init__(self, mediator, pair_devices, bind, source, extra_sizes):
        self.mediator, self.port, self.source = mediator, mediator.port, source
        self.stop = threading.Event()
        self.pair_sns = [f"0000000001{i:02d}" for i in range(pair_devices)]
        self.sizes = {sn: PAIR_SIZE for sn in self.pair_sns}
        self.sizes.update(extra_sizes)
        self.devices = [Device(self.port, sn, *PAIR_SIZE, fps=PAIR_FPS, stop=self.stop,
                               source=source) for sn in self.pair_sns]
        # Fetching as fast as the mediator answers, the render client sees
        # every frame of the pair: a pause between fetches would make its
        # rate the measure of its own share of the CPU.
        self.render = Render(self.port, "pair", self.sizes, self.stop,
                             bind=self.pair_sns if bind else (), source=source, pause=0)
        for thread in self.devices + [self.render]:
            thread.start()
        for sn in self.pair_sns:
            wait_for(lambda: len(self.render.seen.get(sn, ())) >= 10,
                     f"the pair's render client to get frames of {sn}")

    def add_device(self, sn, size, fps, source="127.0.0.1"):
        device = Device(self.port, sn, *size, fps=fps, stop=self.stop, source=source)
        self.devices.append(device)
        device.start()
        return device

    def rate(self, start, end):
        return self.render.new_frame_rate(self.pair_sns, start, end)

    @contextlib.contextmanager
    def rate_kept(self):
        """The pair's rate of new frames during the block (at least a few
        seconds of it) is at least RATE_KEPT of its rate just before, or,
        when the machine itself got slower, of its rate just after."""
        start = time.monotonic()
        time.sleep(BASELINE_SECONDS)
        attack_start = time.monotonic()
        before = self.rate(start, attack_start)
        check(before > 0, "the pair had no new frames before the attack")
        yield
        time.sleep(max(0.0, attack_start + ATTACK_MIN_SECONDS - time.monotonic()))
        attack_end = time.monotonic()
        during = self.rate(attack_start, attack_end)
        print(f"pair: {before:.1f} new frames/s before the attack, {during:.1f} during it")
        if during >= RATE_KEPT * before:
            return
        # Other programs on a busy machine slow the pair down as well; an
        # attack that held the mediator up lets the rate come back after it.
        time.sleep(BASELINE_SECONDS)
        after = self.rate(attack_end, time.monotonic())
        print(f"pair: {after:.1f} new frames/s after the attack")
        check(during >= RATE_KEPT * after,
              f"the pair fell to {during:.1f} new frames/s from {before:.1f} "
              f"and came back to {after:.1f} after the attack")

    def camera_arrives(self, sn=CAMERA_SN, bound=2.0):
        """A camera that connects now has its first frame at the render client within bound s."""
        start = time.monotonic()
        self.add_device(sn, PAIR_SIZE, PAIR_FPS)
        first = wait_for(lambda: self.render.first_frame_at(sn),
                         f"a frame of camera {sn} at the render client", deadline=bound + SLACK)
        took = first - start
        print(f"camera {sn}: first frame at the render client after {took:.2f} s")
        check(took <= bound, f"camera {sn}'s first frame took {took:.2f} s")

    def finish(self):
        stop_all(self.stop, self.devices + [self.render])
        check_peers(self.devices, [self.render])
        self.mediator.stop()


def served(port, source):
    """The device list a new render client from source gets; None when it is
    closed or gets no reply within 2 s."""
    try:
        peer = connect(port, source)
    except OSError:
        return None
    try:
        peer.settimeout(2)
        peer.sendall(RENDER_HELLO + LIST)
        return list_reply(peer)
    except (OSError, ConnectionError):
        return None
    finally:
        peer.close()


def refused(port, source, hello):
    """What a client from source that sends hello hears before it is closed;
    None when it is still open after 5 s."""
    try:
        peer = connect(port, source)
        peer.sendall(hello)
    except OSError:
        return b""  # closed before or while the hello went out
    try:
        return read_until_closed(peer, 5)
    finally:
        peer.close()


def open_silent_connections(port, count, batch=100):
    """count connections that never send a byte, opened in batches without
    waiting for each handshake."""
    peers = []
    for first in range(0, count, batch):
        for i in range(first, min(first + batch, count)):
            peer = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            peer.setblocking(False)
            peer.bind((attacker_address(i), 0))
            peer.connect_ex(("127.0.0.1", port))
            peers.append(peer)
        time.sleep(0.02)
    return peers


def established(peer):
    try:
        peer.getpeername()
        return True
    except OSError:
        return False


def hold_silent_connections(port, count, seconds, opened, connected):
    """The flood, in a process of its own so that opening and watching 2,000
    sockets does not take the interpreter from the pair's peers."""
    peers = open_silent_connections(port, count)
    opened.set()
    time.sleep(seconds)
    connected.value = sum(map(established, peers))
    for peer in peers:
        peer.close()


def silent_flood(scene):
    """2,000 connections that never send their hello, held about 6 s."""
    context = multiprocessing.get_context("spawn")
    opened, connected = context.Event(), context.Value("i", -1)
    count, seconds = 2000, 6
    flood = context.Process(target=hold_silent_connections,
                            args=(scene.port, count, seconds, opened, connected), daemon=True)
    with scene.rate_kept():
        flood.start()
        try:
            check(opened.wait(DEADLINE), "the flood's connections were not opened")
            scene.camera_arrives()
            flood.join(timeout=seconds + DEADLINE)
            check(flood.exitcode == 0, f"the flood's process ended with {flood.exitcode}")
            print(f"silent flood: {connected.value} of {count} connected")
        finally:
            flood.kill()
            flood.join()


def silent_reopen(scene):
    """One silent connection, opened again each time the mediator drops it."""
    reopened = 0
    with scene.rate_kept():
        end = time.monotonic() + 6
        peer = connect(scene.port, "127.0.0.2")
        while time.monotonic() < end:
            if not mediator_side_open(scene.port, peer):
                peer.close()
                peer = connect(scene.port, "127.0.0.2")
                reopened += 1
            time.sleep(0.05)
        peer.close()
    print(f"silent connection reopened {reopened} times")


@dataclasses.dataclass
class Trickle:
    what: str
    sent_at_once: bytes  # what goes out before the trickle
    trickled: bytes  # one byte every 2 s
    deadline: float  # seconds from the first trickled byte to the drop


TRICKLES = {
    # A device hello with an all-zero SN: a partial hello must never become a device.
    "hello": Trickle("hello", b"", device_hello(b""), HELLO_DEADLINE),
    "header": Trickle("frame header", device_hello("000000000700"),
                      SYNC + struct.pack("<BII", 0, 25, 0) + b"\x7f", TIMEOUT_MS / 1000),
}


def trickle_until_dropped(port, peer, trickled, give_up):
    """Sends one byte every 2 s; the seconds from the first byte until the
    mediator dropped the connection, or None after give_up seconds."""
    start = time.monotonic()
    for i, byte in enumerate(trickled):
        try:
            peer.sendall(bytes([byte]))
        except OSError:
            pass  # dropped: seen below
        next_byte = start + 2 * (i + 1)
        while time.monotonic() < min(next_byte, start + give_up):
            if not mediator_side_open(port, peer):
                return time.monotonic() - start
            time.sleep(0.05)
        if time.monotonic() >= start + give_up:
            return None
    return None


def trickled(scene, trickle):
    """A message trickled one byte every 2 s; the trickler is dropped after
    the message's deadline."""
    with scene.rate_kept():
        peer = connect(scene.port, "127.0.0.2")
        peer.sendall(trickle.sent_at_once)
        took = trickle_until_dropped(scene.port, peer, trickle.trickled, trickle.deadline + SLACK)
        peer.close()
    check(took is not None,
          f"a trickled {trickle.what} was not dropped within {trickle.deadline + SLACK:.1f} s")
    print(f"trickled {trickle.what}: dropped after {took:.2f} s")
    check(took >= trickle.deadline / 2,
          f"a trickled {trickle.what} was dropped after {took:.2f} s, before its deadline")
    check(b"" not in scene.render.listed, "an all-zero SN was listed as a device")


class SlowReader(threading.Thread):
    """A render client that fetches once, then reads about 16 KB/s."""

    def __init__(self, port, source):
        super().__init__(daemon=True)
        # A small receive buffer, so that the mediator's sends meet the pace.
        self.peer = connect(port, source, receive_buffer=16384)
        self.peer.sendall(RENDER_HELLO + FETCH)
        self.fetched_at = time.monotonic()
        self.stop = threading.Event()
        self.start()

    def run(self):
        self.peer.settimeout(0.5)
        while not self.stop.wait(0.25):
            try:
                if not self.peer.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        self.stop.set()
        self.join(timeout=DEADLINE)
        self.peer.close()


def slow_renders(scene):
    """Three render clients reading 5 MB replies at 16 KB/s are dropped
    within the time-out; another render client keeps its rate."""
    big = [scene.add_device(f"00000000060{i}", (200000, 0), fps=1) for i in range(3)]
    wait_for(lambda: all(device.next_index >= 2 for device in big), "the big devices' frames")
    readers = []
    try:
        with scene.rate_kept():
            readers = [SlowReader(scene.port, attacker_address(i)) for i in range(3)]
            for reader in readers:
                bound = TIMEOUT_MS / 1000 + SLACK
                waited = time.monotonic() - reader.fetched_at
                dropped_within(scene.port, reader.peer, max(0.0, bound - waited))
                print(f"slow reader dropped {time.monotonic() - reader.fetched_at:.2f} s "
                      "after its fetch")
    finally:
        for reader in readers:
            reader.close()


def sn_churn(scene):
    """1,000 devices of distinct SNs that send their hello and leave; then a
    new camera still gets in at once."""
    failed = 0
    for i in range(1000):
        try:
            peer = connect(scene.port, attacker_address(i))
            peer.sendall(device_hello(f"C{i:011d}"))
            peer.close()
        except OSError:
            failed += 1
    print(f"SN churn: {1000 - failed} of 1000 hellos sent")
    # A backlog of hellos takes its time on a slow machine; the camera comes
    # once every churned connection has been closed.
    wait_for(lambda: not any(host != scene.source for host, _ in mediator_open_ends(scene.port)),
             "the mediator to close the churned connections", deadline=15)
    scene.camera_arrives()


SILENT_SOURCES = [f"127.0.0.{i}" for i in range(2, 7)]


def silent_devices(port, count, prefix):
    """count devices from SILENT_SOURCES that send their hello and never a frame."""
    return [connect_and_send(port, SILENT_SOURCES[i % len(SILENT_SOURCES)],
                             device_hello(f"{prefix}{i:011d}")) for i in range(count)]


def open_silent_devices(port):
    return sum(host in SILENT_SOURCES for host, _ in mediator_open_ends(port))


def connect_and_send(port, source, data):
    peer = connect(port, source)
    peer.sendall(data)
    return peer


def silent_hold(scene):
    """300 silent devices from 5 addresses fill the table; a camera from
    another address still gets in at once, in the entry of the longest silent.
    The pair's rate is not compared here: each hello forks a worker, and 300
    forks take the machine's CPU (a lot of it under the sanitizers) without
    holding the mediator up."""
    peers = silent_devices(scene.port, 300, "S")
    try:
        # Each hello beyond the table's 254 free entries pushed out the
        # longest silent one.
        wait_for(lambda: open_silent_devices(scene.port) == 254,
                 "the silent devices to fill the table", deadline=30)
        check(len(served(scene.port, "127.0.0.1") or ()) == 255, "the table is not full")
        scene.camera_arrives()
        wait_for(lambda: open_silent_devices(scene.port) == 253,
                 "one silent device to give way to the camera", deadline=5)
    finally:
        for peer in peers:
            peer.close()


SILENCE_MS = 1500  # --device-silence-ms of silent_deadline
SLOW_SN = "000000000800"


def silent_deadline(scene):
    """Devices that send no frame are dropped after --device-silence-ms; a
    slow camera sending a frame every 1 s of the 1.5 s is kept."""
    slow = scene.add_device(SLOW_SN, PAIR_SIZE, fps=1)
    wait_for(lambda: scene.render.first_frame_at(SLOW_SN), "a frame of the slow camera")
    start = time.monotonic()
    peers = silent_devices(scene.port, 20, "Q")
    try:
        for peer in peers:
            dropped_within(scene.port, peer, max(0.0, start + SILENCE_MS / 1000 + SLACK -
                                                 time.monotonic()))
        took = time.monotonic() - start
        print(f"silent devices: all dropped {took:.2f} s after their hellos")
        check(took >= SILENCE_MS / 2000, f"silent devices were dropped after {took:.2f} s, "
              "before their deadline")
        time.sleep(1.5)  # the slow camera meets its deadline again
    finally:
        for peer in peers:
            peer.close()
    check(slow.connections == 1 and slow.address in mediator_open_ends(scene.port),
          f"the slow camera was dropped (it connected {slow.connections} times)")
    seen = len(scene.render.seen.get(SLOW_SN, ()))
    check(seen >= 3, f"the render client got {seen} frames of the slow camera")


def memory_returned(scene):
    """255 SNs, each sending a few 25-byte frames and leaving: the mediator's
    memory (over all its processes) goes back to where it was."""
    margin = 64 << 20
    time.sleep(0.5)
    before = peak = scene.mediator.pss()
    for wave in range(0, 255, 51):
        peers = []
        for i in range(wave, wave + 51):
            sn = f"M{i:011d}"
            peer = connect(scene.port, attacker_address(i))
            peer.sendall(device_hello(sn))
            for index in range(3):
                peer.sendall(upload(0, frame_payload(sn, index, 1, 0), index))
            peers.append(peer)
        time.sleep(0.5)
        peak = max(peak, scene.mediator.pss())
        for peer in peers:
            peer.close()
    print(f"memory: {before >> 20} MB before, {peak >> 20} MB at most during")
    wait_for(lambda: scene.mediator.pss() <= before + margin,
             f"the mediator's memory to go back to within 64 MB of {before >> 20} MB", deadline=15)
    print(f"memory: {scene.mediator.pss() >> 20} MB after")


def sn_conflict(scene):
    """A second device with the SN of an online, active one is turned away."""
    genuine = scene.devices[0]
    impostor = connect(scene.port, "127.0.0.2")
    impostor_address = impostor.getsockname()
    impostor.sendall(device_hello(genuine.sn))
    told = read_until_closed(impostor, 2)
    if told is None:
        # Taken in: frames of other content and far higher indices, which the
        # render client must never see.
        for index in range(1000000, 1000040):
            try:
                impostor.sendall(upload(0, frame_payload("impostor", index, 7, 3), index))
            except OSError:
                break
            time.sleep(0.025)
        told = read_until_closed(impostor, 3)
    impostor.close()
    check(told is not None, "the impostor's connection stayed open")
    check(told.startswith(TURNED_AWAY) and b"in use" in told,
          f"the impostor was told {told[:100]!r}")
    both = [f"{host}:{port}" for host, port in (genuine.address, impostor_address)]
    wait_for(lambda: any("in use" in line and all(a in line for a in both)
                         for line in scene.mediator.err().splitlines()),
             f"a line on standard error with 'in use', {both[0]} and {both[1]}", deadline=5)
    time.sleep(0.5)  # the render client goes on fetching the genuine frames


def stderr_lines(mediator):
    return mediator.err().count("\n")


def unknown_commands(scene):
    """200,000 unknown command bytes: the client is dropped and the log stays short."""
    lines_before = stderr_lines(scene.mediator)
    peer = connect(scene.port, "127.0.0.2")
    peer.sendall(RENDER_HELLO)
    try:
        peer.sendall(bytes([9]) * 200000)
    except OSError:
        pass  # dropped part way
    dropped_within(scene.port, peer, 10)
    peer.close()
    time.sleep(1.5)
    grown = stderr_lines(scene.mediator) - lines_before
    print(f"unknown commands: standard error grew by {grown} lines")
    check(grown < 50, f"standard error grew by {grown} lines")


def closed_pipes(scene):
    """The reader of standard output and error goes away; the mediator
    serves on and still exits 0 on SIGTERM."""
    with scene.rate_kept():
        scene.mediator.close_pipes()
        time.sleep(1.5)  # status lines meet the closed pipes
        check(scene.mediator.alive(),
              f"the mediator died with {scene.mediator.process.returncode} once its pipes closed")
        check(served(scene.port, "127.0.0.2") is not None,
              "a new render client was not served after the pipes closed")


CONTROL_SN = b"\x1b[31mAB\n"


def control_sn(scene):
    """An SN with control characters shows escaped on standard error."""
    peer = connect(scene.port, "127.0.0.2")
    peer.sendall(device_hello(CONTROL_SN))
    wait_for(lambda: b"\\x1b" in scene.mediator.err_bytes()
             and b"\\x0a" in scene.mediator.err_bytes(),
             "the SN escaped on standard error (\\x1b, \\x0a)", deadline=5)
    peer.close()
    time.sleep(0.5)  # its leaving is reported too
    err = scene.mediator.err_bytes()
    raw = sorted({byte for byte in err if (byte < 0x20 and byte != 0x0a) or byte == 0x7f})
    check(not raw, f"raw control bytes on standard error: {raw}")
    stray = [line for line in err.split(b"\n")
             if line and not line.startswith(b"quorlane-mediator:")]
    check(not stray, f"a line broken by a raw newline: {stray[:2]}")


MAX_RENDERS = 4


def max_renders(scene):
    """Render clients beyond --max-renders are closed; when one leaves, a new one gets in."""
    fillers = [Render(scene.port, f"filler{i}", scene.sizes, threading.Event(),
                      source=attacker_address(i)) for i in range(MAX_RENDERS - 1)]
    for filler in fillers:
        filler.start()
    try:
        wait_for(lambda: all(filler.seen for filler in fillers), "the fillers' first frames")
        with scene.rate_kept():
            for i in range(3):
                source = attacker_address(MAX_RENDERS - 1 + i)
                told = refused(scene.port, source, RENDER_HELLO + LIST)
                check(told is not None, f"render client {MAX_RENDERS + 1 + i} was not closed")
        stop_all(fillers[0].stop, [fillers[0]])
        wait_for(lambda: served(scene.port, "127.0.0.9"),
                 "a new render client to get in after one left", deadline=5)
    finally:
        for filler in fillers:
            stop_all(filler.stop, [filler])
    check_peers([], fillers)


ALLOWED_ADDRESS = "127.0.0.2"
ALLOWED_SN = "000000000100"  # the pair's device


def allow_lists(scene):
    """--allow and --allow-sn: clients from elsewhere and other SNs are refused."""
    check(ALLOWED_SN.encode() in (served(scene.port, ALLOWED_ADDRESS) or []),
          f"a render client from {ALLOWED_ADDRESS} was not served")
    for hello, what in ((RENDER_HELLO + LIST, "render client"),
                        (device_hello(ALLOWED_SN), "device")):
        told = refused(scene.port, "127.0.0.1", hello)
        check(told is not None and (not told or told.startswith(TURNED_AWAY)),
              f"a {what} from 127.0.0.1 was not refused (it heard {told!r})")
    told = refused(scene.port, ALLOWED_ADDRESS, device_hello("000000000999"))
    check(told is not None and told.startswith(TURNED_AWAY),
          f"a device SN not allowed was not turned away (it heard {told!r})")
    time.sleep(0.5)
    check(b"000000000999" not in scene.render.listed, "an SN not allowed was listed")


@dataclasses.dataclass
class Attack:
    run: Callable
    options: tuple = ()
    pair_devices: int = 1
    bind: bool = False  # the pair's render client asks for the pair's devices only
    source: str = "127.0.0.1"
    extra_sizes: dict = dataclasses.field(default_factory=dict)  # other devices it may get
    pipes: bool = False


ATTACKS = {
    "silent_flood": Attack(silent_flood, extra_sizes={CAMERA_SN: PAIR_SIZE}),
    "silent_reopen": Attack(silent_reopen, pair_devices=3),
    "trickled_hello": Attack(lambda scene: trickled(scene, TRICKLES["hello"])),
    "trickled_header": Attack(lambda scene: trickled(scene, TRICKLES["header"])),
    "slow_renders": Attack(slow_renders, bind=True),
    "sn_churn": Attack(sn_churn, extra_sizes={CAMERA_SN: PAIR_SIZE}),
    # The silence deadline far off, so that only the longest silent giving
    # way lets the camera in.
    "silent_hold": Attack(silent_hold, options=("--device-silence-ms", "60000"),
                          extra_sizes={CAMERA_SN: PAIR_SIZE}),
    "silent_deadline": Attack(silent_deadline, options=("--device-silence-ms", str(SILENCE_MS)),
                              extra_sizes={SLOW_SN: PAIR_SIZE}),
    "memory_returned": Attack(memory_returned, bind=True),
    "sn_conflict": Attack(sn_conflict),
    "unknown_commands": Attack(unknown_commands),
    "closed_pipes": Attack(closed_pipes, pipes=True),
    "control_sn": Attack(control_sn),
    "max_renders": Attack(max_renders, options=("--max-renders", str(MAX_RENDERS))),
    "allow_lists": Attack(allow_lists, source=ALLOWED_ADDRESS,
                          options=("--allow", f"{ALLOWED_ADDRESS}/32", "--allow-sn", ALLOWED_SN)),
}


def run_attack(attack, program, workdir, wine_run):
    mediator = Mediator(program, workdir, TIMEOUT_MS, attack.options, pipes=attack.pipes,
                        wine_run=wine_run)

    def attack_beside_pair():
        scene = Scene(mediator, attack.pair_devices, attack.bind, attack.source, attack.extra_sizes)
        try:
            attack.run(scene)
        finally:
            scene.stop.set()
        scene.finish()
    return run_reporting(mediator, attack_beside_pair)


def run_scenario(name, program, seconds, workdir, wine_run):
    scenario, timeout_ms, *options = SCENARIOS[name]
    mediator = Mediator(program, workdir, timeout_ms, options, wine_run=wine_run)

    def scenario_then_stop():
        scenario(mediator, seconds)
        mediator.stop()
    return run_reporting(mediator, scenario_then_stop)


def run_reporting(mediator, body):
    """Runs body; a failure is printed with the mediator's last lines. The exit code."""
    try:
        body()
        return 0
    except Failure as failure:
        print("FAILED:", failure)
        print("---- mediator standard error (last lines)")
        print("\n".join(mediator.err().splitlines()[-20:]))
        return 1
    finally:
        mediator.kill()


# Each scenario with the mediator's socket time-out and options; hostile ends
# when every hostile peer has been dealt with, soak after --seconds.
SCENARIOS = {"hostile": (lambda mediator, seconds: hostile(mediator), 1000),
             "stalled_render": (lambda mediator, seconds: stalled_render(mediator), 30000),
             "soak": (soak, 3000),
             "hold": (lambda mediator, seconds: hold(mediator), 3000, "--hold-ms", str(HOLD_MS)),
             "extension_bytes": (lambda mediator, seconds: extension_bytes(mediator), 3000,
                                 "--hold-ms", str(EXT_HOLD_MS)),
             "extension_sixteen": (extension_sixteen, 3000, "--hold-ms", str(EXT_HOLD_MS))}


def raise_descriptor_limit():
    """The floods hold thousands of sockets; the mediator inherits the limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mediator", required=True)
    parser.add_argument("--wine-run", help="run the Windows program through this wrapper")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("scenario", choices=sorted(SCENARIOS) + sorted(ATTACKS))
    args = parser.parse_args()
    raise_descriptor_limit()
    with tempfile.TemporaryDirectory(prefix="quorlane-mediator-faults-") as workdir:
        try:
            if args.scenario in ATTACKS:
                return run_attack(ATTACKS[args.scenario], args.mediator, workdir, args.wine_run)
            return run_scenario(args.scenario, args.mediator, args.seconds, workdir,
                                args.wine_run)
        except Failure as failure:  # the mediator did not start
            print("FAILED:", failure)
            return 1


if __name__ == "__main__":
    sys.exit(main())
