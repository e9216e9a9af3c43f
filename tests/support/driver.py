"""What every Python test driver shares: failures, checks and bounded waits,
raw peers on loopback that speak the wire protocol, the programs' start-up,
and a scenario's session of programs and its command line.

A driver puts this folder on its module path and imports from here:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    os.pardir, "support"))
"""
import argparse
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

# Seconds before a wait counts as hung: a hang guard only, wide enough for a
# two-core machine running the sanitizer build, where the programs run many
# times slower than usual.
DEADLINE = 60


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(condition, what, deadline=DEADLINE):
    """condition's first true result; it is asked at least once."""
    end = time.monotonic() + deadline
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() >= end:
            raise Failure("gave up waiting: " + what)
        time.sleep(0.05)


def read_text(path):
    """A file's text, or "" while it does not exist."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def descendants(pid):
    """pid and every process below it; one that ends meanwhile is passed over."""
    found, waiting = [], [pid]
    while waiting:
        current = waiting.pop()
        found.append(current)
        try:
            for task in os.listdir(f"/proc/{current}/task"):
                with open(f"/proc/{current}/task/{task}/children") as children:
                    waiting += [int(child) for child in children.read().split()]
        except OSError:
            continue  # ended meanwhile
    return found


# ---- Wire messages ------------------------------------------------------------

SYNC = b"\x7f\x7f"
SN_LENGTH = 12
RENDER_HELLO = bytes([2]) + bytes(13)


def sn_bytes(sn):
    """An SN as its 12 bytes on the wire, padded with zeros."""
    raw = sn if isinstance(sn, bytes) else sn.encode()
    return raw.ljust(SN_LENGTH, b"\0")


def device_hello(sn):
    return bytes([1, 1]) + sn_bytes(sn)


def frame_upload(payload, index, method=0):
    """A frame header announcing payload as it is, then the payload."""
    return SYNC + struct.pack("<BII", method, len(payload), index) + b"\x7f" + payload


# ---- Sockets ------------------------------------------------------------------

class ClosedEarly(Failure, ConnectionError):
    """The peer closed before a message was whole: a failure of the test, and
    a connection error to peers that expect connections to end."""


def connect(port, source="127.0.0.1", receive_buffer=None):
    """A connection to 127.0.0.1:port from the loopback address source."""
    peer = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if receive_buffer:
            peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        peer.bind((source, 0))
        peer.settimeout(DEADLINE)
        peer.connect(("127.0.0.1", port))
        peer.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except OSError:
        peer.close()
        raise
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
            raise ClosedEarly(f"connection closed after {have} of {length} bytes")
        chunks.append(chunk)
        have += len(chunk)
        # Acknowledged at once, so that the next piece of a reply is not held
        # back by Nagle's algorithm waiting on a delayed ACK.
        peer.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
    return b"".join(chunks)


def closed_by_peer(peer):
    """True once the other end has closed this connection (read to its end)."""
    peer.settimeout(0.05)
    try:
        while True:
            if peer.recv(65536) == b"":
                return True
    except socket.timeout:
        return False
    except OSError:
        return True


def list_reply(peer):
    """The SNs of a device list reply, as bytes without their padding."""
    (count,) = receive_exactly(peer, 1)
    listed = receive_exactly(peer, SN_LENGTH * count)
    return [listed[i:i + SN_LENGTH].rstrip(b"\0") for i in range(0, len(listed), SN_LENGTH)]


# ---- The programs ----------------------------------------------------------------

def start_program(argv, err_path, **popen):
    """argv started with no input and its output dropped, its error stream
    written to the file err_path; popen holds more of Popen's arguments."""
    with open(err_path, "w") as err:
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err, **popen)


def mediator_command(program, *options):
    """The mediator on a port the system chooses, reporting every second."""
    return [program, "--port", "0", "--status-interval", "1", *options]


def listening_port(err, process, what="the mediator"):
    """The port of the "listening on port N" line in err(), once it is there;
    fails at once when process has exited without it."""
    def announced():
        found = re.search(r"listening on port (\d+)", err())
        if not found and process.poll() is not None:
            raise Failure(f"{what} exited with {process.returncode} at start")
        return found
    return int(wait_for(announced, f"{what}'s port").group(1))


class Programs:
    """The programs a driver starts, each one's standard error in NAME.err of
    a scratch folder, for waits and checks; close() kills them all."""

    def __init__(self, prefix):
        self.folder = tempfile.mkdtemp(prefix=prefix)
        self.started = []  # (name, process), in the order started

    def path(self, name):
        return os.path.join(self.folder, name)

    def err_path(self, name):
        return self.path(name + ".err")

    def err(self, name):
        return read_text(self.err_path(name))

    def start(self, name, argv, **popen):
        process = start_program(argv, self.err_path(name), **popen)
        self.started.append((name, process))
        return process

    def mediator(self, program, *options, name="mediator"):
        """The mediator on a port the system chooses; that port."""
        process = self.start(name, [program, "--port", "0", *options])
        return listening_port(lambda: self.err(name), process, "the " + name)

    def all_running(self):
        return all(process.poll() is None for _, process in self.started)

    def dump(self, *names):
        """The last of the standard error of names, or of every program."""
        for name in names or [name for name, _ in self.started]:
            sys.stderr.write(f"--- {name}\n{self.err(name)[-3000:]}")

    def close(self):
        for _, process in self.started:
            process.kill()
            process.wait()


def print_error_tails(err, names, lines):
    """The last lines of the standard error err(name) of each of names."""
    for name in names:
        print(f"---- {name} standard error (last lines)")
        print("\n".join(err(name).splitlines()[-lines:]))


class Session:
    """The programs of one scenario run in a scratch folder, each one's
    standard error in NAME.err there; popen holds more of Popen's arguments
    for all of them."""

    def __init__(self, prefix, **popen):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.processes = {}
        self.popen = popen

    def path(self, name):
        return os.path.join(self.dir, name)

    def err(self, name):
        return read_text(self.path(name + ".err"))

    def start(self, name, argv, **popen):
        """argv started in the folder as name; popen adds to or overrides the session's."""
        options = {**self.popen, "cwd": self.dir, **popen}
        self.processes[name] = start_program(argv, self.path(name + ".err"), **options)
        return self.processes[name]

    def finish(self, name, deadline=DEADLINE):
        """Waits for a program that ends by itself; its exit code."""
        try:
            return self.processes[name].wait(timeout=deadline)
        except subprocess.TimeoutExpired:
            raise Failure(f"{name} did not finish")

    def stop(self, name, how=signal.SIGINT):
        if self.processes[name].poll() is None:
            self.processes[name].send_signal(how)
        return self.finish(name)

    def kill_all(self):
        for process in self.processes.values():
            if process.poll() is None:
                process.kill()
                process.wait()

    def close(self, failed):
        """Kills what still runs, prints the programs' last error lines after
        a failure, and removes the folder."""
        self.kill_all()
        if failed:
            print_error_tails(self.err, self.processes, 15)
        shutil.rmtree(self.dir, ignore_errors=True)


def run_scenario(scenario, session):
    """Runs scenario(session) and closes the session, keeping its files when
    the scenario failed; the exit code, 1 after a failure."""
    failed = True
    try:
        scenario(session)
        failed = False
    except Failure as failure:
        print("FAILED:", failure)
    finally:
        session.close(failed)
    return 1 if failed else 0


def scenario_parser(scenarios, description, options, required=True):
    """A parser of an --OPTION for each of options and the name of one of scenarios."""
    parser = argparse.ArgumentParser(description=description and description.splitlines()[0])
    for option in options:
        parser.add_argument("--" + option, required=required)
    parser.add_argument("scenario", choices=sorted(scenarios))
    return parser


def run_chosen_scenario(scenarios, make_session, parser):
    """Runs the scenario the command line names in make_session(its
    arguments); the exit code."""
    arguments = parser.parse_args()
    return run_scenario(scenarios[arguments.scenario], make_session(arguments))
