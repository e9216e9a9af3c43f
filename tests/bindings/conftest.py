"""Fixtures of the binding tests: the real programs on loopback, the synthetic
scene's expected floats, and raw peers.

CTest gives the programs' paths in the environment (see CMakeLists.txt) and
puts bindings/python first on the module path, so the tests import the
package from the source tree.
"""
import os
import socket
import struct
import subprocess
import sys

import numpy
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                "support"))
from driver import listening_port, read_text, start_program  # noqa: E402


def program(name):
    path = os.environ.get(name)
    if not path:
        pytest.fail(f"{name} is not set: run the tests through CTest")
    return path


class Processes:
    """Programs started by one test, killed at its end; their standard error
    goes to a file of each."""

    def __init__(self, folder):
        self.folder = folder
        self.running = {}

    def start(self, name, argv):
        self.running[name] = start_program(argv, self.err_path(name), cwd=self.folder)
        return self.running[name]

    def err_path(self, name):
        return os.path.join(self.folder, name + ".err")

    def err(self, name):
        return read_text(self.err_path(name))

    def close(self):
        for process in self.running.values():
            if process.poll() is None:
                process.kill()
            process.wait()


@pytest.fixture
def processes(tmp_path):
    group = Processes(str(tmp_path))
    yield group
    group.close()


def start_mediator(processes, *extra):
    """A quorlane-mediator on a free loopback port; the port."""
    process = processes.start("mediator", [program("QUORLANE_MEDIATOR"), "--port", "0",
                                           "--listen", "127.0.0.1", "--quiet", *extra])
    return listening_port(lambda: processes.err("mediator"), process)


def start_device(processes, port, sn, points, *extra):
    """A synthetic camera of scene seed int(sn) uploading frames of at most
    points points."""
    return processes.start(f"device-{sn}", [
        program("QUORLANE_DEVICE"), "--server", f"127.0.0.1:{port}", "--sn", sn,
        "--points", str(points), "--quiet", *extra])


# Sends 41 x 41 red points, x -1.0 to -0.2 m and y -0.5 to 0.5 m (20 and 25 mm
# apart), z 2 m, 20 frames a second; reads the port from standard input.
SEND_PATCH = """
import sys, time, numpy, quorlane
x, y = numpy.meshgrid(numpy.linspace(-1.0, -0.2, 41), numpy.linspace(-0.5, 0.5, 41))
points = numpy.stack([x.ravel(), y.ravel(), numpy.full(x.size, 2.0)], axis=1)
colors = numpy.tile([1.0, 0.0, 0.0], (len(points), 1))
port = int(input())
with quorlane.Device("127.0.0.1", port, sys.argv[1], int(sys.argv[2])) as device:
    while True:
        device.send(points, colors)
        time.sleep(0.05)
"""


def start_patch_device(processes, port, sn, data_type=1):
    """A quorlane.Device in a process of its own (one role per process)."""
    sender = subprocess.Popen([sys.executable, "-c", SEND_PATCH, sn, str(data_type)],
                              stdin=subprocess.PIPE, text=True)
    processes.running["patch-" + sn] = sender
    sender.stdin.write(f"{port}\n")
    sender.stdin.close()


@pytest.fixture
def mediator(processes):
    return start_mediator(processes)


class SceneFrame:
    """The floats a render client gets for a synthetic scene frame."""

    def __init__(self, seed, frame_index, max_points, *camera):
        """camera: nothing for the default one, or a room seed and a pose as
        quorlane-device's --room-seed and --pose take them."""
        output = subprocess.run([program("QUORLANE_SCENE_FLOATS"), str(seed),
                                 str(frame_index), str(max_points), *map(str, camera)],
                                capture_output=True, check=True, timeout=30).stdout
        self.head_count, self.body_count = struct.unpack_from("<II", output)
        floats = numpy.frombuffer(output, dtype="<f4", offset=8).reshape(-1, 6)
        self.points, self.colors = floats[:, :3], floats[:, 3:]


def same_bits(actual, expected):
    """True when two float arrays hold the same values bit for bit."""
    actual, expected = numpy.asarray(actual), numpy.asarray(expected)
    return (actual.shape == expected.shape and actual.dtype == numpy.float32 and
            numpy.array_equal(actual.view(numpy.uint32), expected.astype("<f4").view(numpy.uint32)))


def summary_fields(path):
    """The device line of a quorlane-render summary as a dict."""
    for line in read_text(str(path)).splitlines():
        if line.startswith("sn="):
            return dict(field.split("=", 1) for field in line.split())
    return {}


def free_port():
    """A loopback port with nothing listening on it (bound, then closed)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def silent_peer():
    """A loopback port that listens and never answers: connections wait in
    its backlog, their hellos unread."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    yield listener.getsockname()[1]
    listener.close()
