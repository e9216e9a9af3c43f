#!/usr/bin/env python3
"""Relay trees: a downstream quorlane-mediator with --upstream relays the
devices of an upstream mediator to its own render clients.

Every scenario runs the real programs on loopback, with the session, trace
and summary helpers of tests/tools/end_to_end.py, and judges them by the render
clients' frame checks (each frame, bit for bit, the synthetic frame of its SN
and index), their traces and the mediators' status lines. One relays a hostile
upstream played by the driver (HostileUpstream in tests/faults/relay_peers.py).

    relay_tree.py --mediator M --device D --render R SCENARIO
"""
import os
import re
import signal
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "support"))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tools"))
sys.path.insert(0, os.path.join(HERE, os.pardir, "faults"))
from driver import Failure, check, descendants, wait_for  # noqa: E402
from end_to_end import check_increasing, run, wait_for_frames  # noqa: E402
from relay_peers import HostileUpstream  # noqa: E402

SN_A, SN_B, SN_LOCAL = "000000000021", "000000000022", "000000000023"
SMALL = ("--points", "5000", "--fps", "30")


def free_port():
    """A loopback port that nothing listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def upstream_line(s, name, port):
    """The last status line of the mediator name about its upstream at port."""
    lines = re.findall(rf"upstream 127\.0\.0\.1:{port}: (.*)", s.err(name))
    return lines[-1] if lines else ""


def start_upstream(s, port):
    """An upstream mediator on a fixed port, so that its devices come back to
    it; a restart can find the port held for a moment by the killed one's
    processes."""
    def started():
        s.start("upstream", [s.programs.mediator, "--port", str(port), "--listen", "127.0.0.1",
                             "--log", s.path("upstream.log"), "--status-interval", "1"])
        wait_for(lambda: re.search("listening|cannot listen", s.err("upstream")),
                 "the upstream mediator to start")
        if "listening" in s.err("upstream"):
            return True
        s.finish("upstream")
        return False
    wait_for(started, f"the upstream mediator to listen on port {port}")


def process_tree(pid):
    """pid and its children (a mediator's acceptors and workers)."""
    with open(f"/proc/{pid}/task/{pid}/children") as children:
        return [pid] + [int(child) for child in children.read().split()]


def check_verified(s, name, sns):
    """The render client ended well, and checked frames of every SN in sns."""
    check(s.finish(name) == 0, f"{name}: frames differed or the client failed")
    devices, _ = s.summary(name)
    for sn in sns:
        check(sn in devices and devices[sn]["verified"] > 0, f"{name}: no checked frame of {sn}")
        check(devices[sn]["mismatched"] == 0, f"{name}: damaged frames of {sn}")


def relayed_frames(s):
    """Frames of an LZ4 and a raw camera reach a client of the downstream bit
    for bit under their own indices, as they reach a client of the upstream."""
    up = s.mediator(name="upstream")
    s.device("lz4", up, SN_A, *SMALL)
    s.device("raw", up, SN_B, *SMALL, "--raw")
    down = s.mediator("--upstream", f"127.0.0.1:{up}", name="downstream")
    wait_for_frames(down, [SN_A, SN_B])
    s.render("below", down, "--verify", "--frames", "60")
    s.render("above", up, "--verify", "--frames", "60")
    check_verified(s, "below", [SN_A, SN_B])
    check_verified(s, "above", [SN_A, SN_B])
    for sn in (SN_A, SN_B):
        check_increasing(s.trace("below").of(sn), sn)
    wait_for(lambda: re.match(r"reachable, 2 devices, [1-9]", upstream_line(s, "downstream", up)),
             "the downstream's status line for its upstream")


def upstream_restart(s):
    """An upstream that stalls, then is killed, takes its devices offline
    downstream within the downstream's deadline, while a local device keeps
    flowing; restarted, its devices come back.

    The stall comes first so that the downstream closes its connection before
    the upstream goes: an upstream killed with an idle render connection open
    leaves its port in TIME_WAIT, and a new one could not listen on it for a
    minute."""
    up = free_port()
    start_upstream(s, up)
    s.device("cam_a", up, SN_A, *SMALL)
    s.device("cam_b", up, SN_B, *SMALL)
    down = s.mediator("--upstream", f"127.0.0.1:{up}", "--timeout-ms", "1000",
                      name="downstream")
    s.device("local", down, SN_LOCAL, *SMALL)
    wait_for_frames(down, [SN_A, SN_B, SN_LOCAL])
    s.render("viewer", down, "--verify")
    wait_for(lambda: (s.trace("viewer").last_index(SN_A) or 0) >= 10, "relayed frames")

    stalled = process_tree(s.processes["upstream"].pid)
    for pid in stalled:
        os.kill(pid, signal.SIGSTOP)
    gone = wait_for(lambda: next((f for f, sns in s.trace("viewer").lists
                                  if sns == [SN_LOCAL]), None), "the relayed devices to leave")
    wait_for(lambda: upstream_line(s, "downstream", up).startswith("unreachable, 0 devices"),
             "the upstream reported unreachable")
    for pid in stalled:
        os.kill(pid, signal.SIGKILL)
    s.processes["upstream"].wait()
    wait_for(lambda: len([f for f in s.trace("viewer").of(SN_LOCAL)
                          if f["fetch"] > gone and f["new"]]) >= 10,
             "the local device's frames while the upstream is away")

    start_upstream(s, up)
    back = wait_for(lambda: next((f for f, sns in s.trace("viewer").lists
                                  if f > gone and {SN_A, SN_B} <= set(sns)), None),
                    "the relayed devices to be listed again")
    wait_for(lambda: len([f for f in s.trace("viewer").of(SN_B) if f["fetch"] > back]) >= 10,
             "relayed frames after the restart")
    check(s.stop("viewer") == 0, "frames differed across the restart")
    devices, _ = s.summary("viewer")
    check(all(devices[sn]["mismatched"] == 0 for sn in (SN_A, SN_B, SN_LOCAL)), "damaged frames")
    check("process for upstream" not in s.err("downstream"), "the upstream's process ended")


def sn_conflict(s):
    """A local device always wins an SN: a relayed device of an SN held here
    is refused, logged once; a local device of a relayed SN takes it over at
    once, and while it is away for a moment its SN is not relayed. A render
    client bound to that SN gets none but the local device's frames."""
    up = s.mediator(name="upstream")
    down = s.mediator("--upstream", f"127.0.0.1:{up}", name="downstream")
    s.device("local_first", down, SN_A, *SMALL)
    wait_for_frames(down, [SN_A])
    # Other scenes under the same SNs: a client that checks against an SN's
    # own scene fails on any frame of them.
    s.device("upstream_second", up, SN_A, *SMALL, "--seed", "77")
    s.device("upstream_first", up, SN_B, *SMALL, "--seed", "78")
    wait_for_frames(down, [SN_B])
    s.device("local_second", down, SN_B, *SMALL)
    # From then on the relayed device's fetcher is gone.
    wait_for(lambda: f"{SN_B} of upstream 127.0.0.1:{up} gave way to a local device"
             in s.err("downstream"), "the relayed device to give way to the local one")
    s.render("viewer", down, "--verify", "--bind", SN_B)
    wait_for(lambda: len([f for f in s.trace("viewer").of(SN_B) if f["new"]]) >= 10,
             "the local device's frames")
    check("turned SN" not in s.err("local_second"), "the local device was turned away")

    s.kill("local_second")
    seen = len(s.trace("viewer").lists)

    def gap():
        lists = [sns for _, sns in s.trace("viewer").lists[seen:]]
        return lists[next((i for i, sns in enumerate(lists) if SN_B not in sns), len(lists)):]
    # The viewer lists the devices once a second, the link its upstream's:
    # three lists without the SN leave the link time to ask for it again.
    wait_for(lambda: len(gap()) >= 3, "three device lists while the local device is away")
    check(all(SN_B not in sns for sns in gap()), "the SN a local device held was relayed")
    s.device("local_second", down, SN_B, *SMALL)
    back = len(s.trace("viewer").frames)
    wait_for(lambda: len([f for f in s.trace("viewer").frames[back:] if f["new"]]) >= 10,
             "the local device's frames once it is back")
    check("turned SN" not in s.err("local_second"), "the local device coming back was turned away")
    check(s.stop("viewer") == 0, "the viewer bound to the local SN got a relayed frame")
    refusals = re.findall(rf"device {SN_A} from .* turned away", s.err("downstream"))
    check(len(refusals) == 1, f"the relayed SN's conflict was logged {len(refusals)} times")


def hostile_upstream(s):
    """An upstream that lists the SN of a local camera beside 254 fresh ones,
    forges frames for it and ends the fetches of four of the others at once:
    the local camera keeps its SN and the render client bound to it gets its
    frames alone, at most --max-relayed devices are relayed, another local
    camera finds room, and the link's fetchers back off instead of storming
    the upstream with connections."""
    stop = threading.Event()
    s.cleanups.append(stop.set)
    failing = [f"E{i:011d}" for i in range(4)]  # sorted first: asked for first
    kept = [f"F{i:011d}" for i in range(250)]
    hostile = HostileUpstream(failing + kept, forged=[SN_LOCAL, *kept], stop=stop)
    begun = time.monotonic()
    down = s.mediator("--upstream", f"127.0.0.1:{hostile.port}", "--max-relayed", "4",
                      name="downstream")
    s.device("local", down, SN_LOCAL, *SMALL)
    wait_for_frames(down, [SN_LOCAL])
    s.render("viewer", down, "--verify", "--bind", SN_LOCAL)
    hostile.listed.insert(0, SN_LOCAL)
    lists = hostile.lists
    # Asked for at the list after the next at the latest.
    wait_for(lambda: hostile.lists >= lists + 2, "the upstream to list the local SN")
    s.device("newcomer", down, SN_A, *SMALL)
    wait_for_frames(down, [SN_A])
    # Long enough for a fetcher restarted at every list to make its
    # connections many times over.
    started = time.monotonic()
    wait_for(lambda: len(re.findall(r"upstream 127\.0\.0\.1:\d+: ", s.err("downstream"))) >= 6
             and time.monotonic() - started >= 5, "six status lines of the upstream")
    connections, seconds = hostile.connections, time.monotonic() - begun
    check(s.stop("viewer") == 0, "the viewer bound to the local SN got a forged frame")
    check("turned SN" not in s.err("local") + s.err("newcomer"), "a local camera was turned away")
    counts = [int(n) for n in re.findall(r"upstream 127\.0\.0\.1:\d+: \w+, (\d+) device",
                                         s.err("downstream"))]
    check(counts and max(counts) <= 4, f"relayed devices beyond --max-relayed 4: {counts}")
    # The link's own connection, and the failing fetchers in batches of at
    # most --max-relayed: the first two within the back-off's first steps,
    # then one every 5 s at most (a list a second would make 4 a second).
    most = 1 + 4 * (3 + int(seconds / 5))
    check(connections <= most, f"the upstream got {connections} connections in {seconds:.0f} s")
    check(SN_LOCAL not in hostile.binds, "the local SN was relayed")
    check(len(hostile.binds.keys() & set(kept)) <= 4,
          f"more kept devices relayed than --max-relayed: {len(hostile.binds)}")


def relayed_once(s):
    """A relayed frame is published once downstream, also when the upstream
    answers every fetch at once (--hold-ms 0): a render client of the
    downstream, whose fetches are held until a frame is new, gets every
    frame of a slow camera once and none again while the camera sends."""
    up = s.mediator("--hold-ms", "0", name="upstream")
    down = s.mediator("--upstream", f"127.0.0.1:{up}", "--hold-ms", "2000", name="downstream")
    s.render("viewer", down, "--verify", "--fps", "100")
    s.device("slow", up, SN_A, "--points", "5000", "--fps", "5")
    wait_for(lambda: len(s.trace("viewer").of(SN_A)) >= 12, "relayed frames")
    frames = s.trace("viewer").of(SN_A)  # while the camera sends
    check(s.stop("viewer") == 0, "the viewer got a damaged frame")
    again = [f["index"] for f in frames if not f["new"]]
    check(not again, f"frames published again downstream: indices {again[:10]}")


def connections_to(pid, port):
    """The established TCP connections to 127.0.0.1:port that pid and the
    processes below it hold."""
    inodes = set()
    for each in descendants(pid):
        try:
            fds = os.listdir(f"/proc/{each}/fd")
        except OSError:
            continue  # ended meanwhile
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{each}/fd/{fd}")
            except OSError:
                continue  # closed meanwhile
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return sum(1 for row in rows if row[2] == f"0100007F:{port:04X}" and row[3] == "01"
               and row[9] in inodes)


def one_link_connection(s):
    """Against an upstream of ours, which grants replies of only the new
    frames, a link relays 16 cameras over one connection, not one per camera,
    and a render client downstream that fetches faster than the cameras send
    gets each of their frames once, in order. The cameras send 5 frames a
    second, so that on a loaded machine a process that waits for the CPU for
    a while does not miss frames: the upstream keeps only a camera's latest,
    and a frame replaced before any fetch took it is gone. Those few are
    counted, and must stay a few."""
    up = s.mediator(name="upstream")
    sns = [f"0000000001{i:02d}" for i in range(16)]
    for sn in sns:
        s.device(sn, up, sn, "--points", "2000", "--fps", "5")
    down = s.mediator("--upstream", f"127.0.0.1:{up}", name="downstream")
    wait_for_frames(down, sns)
    links = connections_to(s.processes["downstream"].pid, up)
    check(links == 1, f"the downstream holds {links} connections to its upstream")
    # No --verify: on a loaded machine the checks hold up the viewer's
    # fetches, and frames relayed bit for bit are relayed_frames' to show.
    s.render("viewer", down, "--fps", "100")
    wait_for(lambda: all(len(s.trace("viewer").of(sn)) >= 20 for sn in sns),
             "20 relayed frames of every camera")
    check(s.stop("viewer") == 0, "the viewer failed")
    trace = s.trace("viewer")
    frames = skipped = 0
    for sn in sns:
        indices = [frame["index"] for frame in trace.of(sn)]
        check(all(b > a for a, b in zip(indices, indices[1:])),
              f"{sn}: a frame twice or out of order: {indices}")
        frames += len(indices)
        skipped += indices[-1] - indices[0] + 1 - len(indices)
    print(f"{frames} frames relayed, {skipped} skipped between them")
    check(skipped <= frames // 50, f"{skipped} frames skipped of {frames + skipped}")


def upstream_bind(s):
    """--upstream-bind relays only the SNs it names."""
    up = s.mediator(name="upstream")
    s.device("cam_a", up, SN_A, *SMALL)
    s.device("cam_b", up, SN_B, *SMALL)
    wait_for_frames(up, [SN_A, SN_B])
    down = s.mediator("--upstream", f"127.0.0.1:{up}", "--upstream-bind", SN_B,
                      name="downstream")
    wait_for_frames(down, [SN_B])
    s.render("viewer", down, "--verify", "--frames", "40")
    check_verified(s, "viewer", [SN_B])
    trace = s.trace("viewer")
    check(not trace.of(SN_A) and all(sns == [SN_B] for _, sns in trace.lists),
          f"an SN not bound was relayed: {trace.lists[-1:]}")


def on_a_free_port(s, name, argv_of):
    """Starts the mediator with the options argv_of(port) for a free port,
    again with another port while the first was taken by another program
    before the mediator could listen on it; the name it runs under."""
    for attempt in range(5):
        run = f"{name}.{attempt}"
        s.start(run, [s.programs.mediator, "--quiet", *argv_of(free_port())])
        wait_for(lambda: s.processes[run].poll() is not None or "listening" in s.err(run)
                 or "upstream" in s.err(run), f"{run} to start or end")
        if s.processes[run].poll() is None or "cannot listen on port" not in s.err(run):
            return run
    raise Failure(f"{name}: no free port could be listened on")


def usage(s):
    """Upstreams that are the mediator itself, and malformed options, are
    usage errors; a loopback address it does not listen on is not."""
    own = "is this mediator's own listening address"
    cases = [
        (lambda port: ["--port", str(port), "--upstream", f"127.0.0.1:{port}"], 2, own),
        (lambda port: ["--port", str(port), "--listen", "127.0.0.1", "--upstream",
                       f"localhost:{port}"], 2, own),
        (lambda port: ["--port", str(port), "--upstream", "127.0.0.1:1", "--upstream",
                       f"127.0.0.7:{port}"], 2, own),
        (lambda port: ["--upstream-bind", SN_A], 2, "follows the --upstream it limits"),
        (lambda port: ["--upstream", "127.0.0.1"], 2, "wants HOST:PORT"),
        (lambda port: ["--upstream", "127.0.0.1:1", "--upstream-bind", "0123456789abc"], 2,
         "an SN has 1 to 12 characters"),
    ]
    for number, (argv_of, code, text) in enumerate(cases):
        name = on_a_free_port(s, f"case{number}", argv_of)
        check(s.finish(name) == code and text in s.err(name),
              f"{name}: exit {s.processes[name].returncode}, said {s.err(name)!r}")
    # Listening on 127.0.0.1 only, 127.0.0.2 at the same port is another host.
    name = on_a_free_port(s, "other", lambda port: [
        "--port", str(port), "--listen", "127.0.0.1", "--status-interval", "1", "--upstream",
        f"127.0.0.2:{port}"])
    wait_for(lambda: re.search(r"upstream 127\.0\.0\.2:\d+: unreachable", s.err(name)),
             "the status line of an upstream that is not the mediator")
    check(s.stop(name) == 0, "a mediator with another loopback address as upstream failed")


SCENARIOS = {f.__name__: f for f in (relayed_frames, upstream_restart, sn_conflict,
                                      hostile_upstream, relayed_once, one_link_connection,
                                      upstream_bind, usage)}

if __name__ == "__main__":
    sys.exit(run(SCENARIOS, __doc__))
