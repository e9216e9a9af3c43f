"""Ctrl-C reaches a program blocked in a library call: a child interpreter
blocks in a call without a deadline (or with a long one), gets SIGINT, and
reports what it saw when KeyboardInterrupt arrived."""
import collections
import json
import select
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import free_port, start_mediator

# Far below how long each call would block: the mediator holds a fetch for
# 60 s, a connect to a full accept queue is retried for minutes, and a silent
# peer never answers at all.
GUARD_S = 20
SETTLE_S = 1.0  # after "ready", for the call to be blocked in the library

# Runs the setup, says "ready", runs the blocking code; on KeyboardInterrupt,
# prints whether the object is closed and whether the process may open a new
# one (a connect to a free port fails as refused, not as a second role), and
# when it may not yet, whether it may once the interrupted call has returned.
# The blocking code is compiled first: a KeyboardInterrupt leaving exec() of a
# string counts as unhandled, and the interpreter would end by SIGINT although
# it was caught.
CHILD = r"""
import json, signal, sys, time, numpy, quorlane
signal.signal(signal.SIGINT, signal.default_int_handler)
port, setup, blocking, refusing_port = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])

def new_role():
    try:
        quorlane.Render("127.0.0.1", refusing_port)
    except quorlane.ConnectError:
        return "refused by the peer"
    except quorlane.RoleError:
        return "RoleError"

names = {"quorlane": quorlane, "numpy": numpy, "port": port}
exec(setup, names)
print("ready", flush=True)
report = {"interrupted": False}
try:
    exec(compile(blocking, "blocking", "exec"), names)
except KeyboardInterrupt:
    role = names.get("role")
    report = {"interrupted": True, "closed": role.closed if role else None,
              "new_role": new_role()}
    if report["new_role"] == "RoleError":
        end = time.monotonic() + 30
        while new_role() == "RoleError" and time.monotonic() < end:
            time.sleep(0.1)
        report["new_role_once_the_call_returned"] = new_role()
print(json.dumps(report), flush=True)
"""

Case = collections.namedtuple("Case", "name server setup blocking report")
RENDER = "role = quorlane.Render('127.0.0.1', port, timeout={})"
FREED_AT_ONCE = {"interrupted": True, "closed": True, "new_role": "refused by the peer"}
CASES = [
    Case("fetch_held", "holding_mediator", RENDER.format(None), "role.fetch()", FREED_AT_ONCE),
    Case("fetch_held_finite_deadline", "holding_mediator", RENDER.format(30), "role.fetch()",
         FREED_AT_ONCE),
    Case("devices_of_a_silent_peer", "silent_peer", RENDER.format(None), "role.devices()",
         FREED_AT_ONCE),
    Case("send_to_a_peer_that_never_reads", "silent_peer",
         "role = quorlane.Device('127.0.0.1', port, '000000000001', timeout=None)\n"
         "frame = numpy.full((200000, 3), 0.5, dtype=numpy.float32)",
         "while True:\n    role.send(frame, frame * 0)", FREED_AT_ONCE),
    Case("connect_to_a_full_accept_queue", "full_listener", "", RENDER.format(None),
         dict(FREED_AT_ONCE, closed=None)),
    # As where the process's sockets cannot be listed (Windows): the call
    # runs on until the mediator answers, and only then is the role free.
    Case("fetch_held_socket_not_found", "briefly_holding_mediator",
         "quorlane.library_socket.LibrarySocket.shut_down = lambda self: False\n" +
         RENDER.format(None), "role.fetch()",
         dict(FREED_AT_ONCE, new_role="RoleError",
              new_role_once_the_call_returned="refused by the peer")),
]


@pytest.fixture
def holding_mediator(processes):
    """A mediator without devices that holds each fetch for 60 s."""
    return start_mediator(processes, "--hold-ms", "60000")


@pytest.fixture
def briefly_holding_mediator(processes):
    """A mediator without devices that holds each fetch for 3 s, 2 s past
    the signal."""
    return start_mediator(processes, "--hold-ms", "3000")


@pytest.fixture
def full_listener():
    """A loopback listener whose accept queue is full: Linux drops further
    connection requests, so a connect waits for its retries."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    queued, full = [], False
    for _ in range(8):  # the queue holds one or two
        probe = socket.socket()
        probe.setblocking(False)
        queued.append(probe)
        probe.connect_ex(("127.0.0.1", port))
        if not select.select([], [probe], [], 0.2)[1]:
            full = True
            break
    assert full, "the accept queue did not fill"
    yield port
    for probe in queued:
        probe.close()
    listener.close()


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_ctrl_c_interrupts_a_blocked_call_and_closes_the_object(request, case):
    port = request.getfixturevalue(case.server)
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(port), case.setup, case.blocking,
                              str(free_port())], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(SETTLE_S)
        assert child.poll() is None, "the call returned before the signal"
        child.send_signal(signal.SIGINT)
        output, _ = child.communicate(timeout=GUARD_S)
    except subprocess.TimeoutExpired:
        pytest.fail(f"no KeyboardInterrupt {GUARD_S} s after SIGINT")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, output
    assert json.loads(output) == case.report
