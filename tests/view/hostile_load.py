#!/usr/bin/env python3
"""quorlane-view under hostile traffic: peer text reaches its log escaped,
refusal lines are limited per address, and while a slowloris keeps 60
connections trickling their headers and 100 pages never read, a good page
from another address still loads and keeps its frame rate. Trickled headers
end at the whole-header deadline, and silent pages are dropped.

    hostile_load.py --mediator M --device D --view V
"""
import os
import re
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from driver import Failure, check, wait_for  # noqa: E402
from bad_input import WebSocketPeer, http_exchange, page_request, status_of, upgrade_request  # noqa: E402,E501
from view_programs import run_scenario  # noqa: E402

PAGE_FILES = ["/", "/viewer.js", "/viewer.css", "/three/build/three.module.js",
              "/three/build/three.core.js", "/three/examples/jsm/controls/OrbitControls.js"]
SLOWLORIS = 60
SILENT_PAGES = 100
WINDOW_FRAMES = 40  # camera frames over which the good page's share is counted


def check_escaped(scene, port):
    """Control bytes, other bytes than ASCII and a line break in a path never
    reach the log raw (civetweb itself refuses such bytes in headers)."""
    http_exchange(port, page_request(port, "/%1b[31mred%ff%0aquorlane-view:%20forged"),
                  source="127.0.0.50")
    wait_for(lambda: "\\x1b[31mred\\xff\\x0aquorlane-view: forged" in scene.err("view"),
             "the refused path in the log")
    err = scene.err("view")
    raw = open(scene.err_path("view"), "rb").read()
    check(not re.search(rb"[\x00-\x09\x0b-\x1f\x7f-\xff]", raw), "a control byte reached the log")
    check(not re.search(r"^quorlane-view: forged", err, re.M), "a forged line reached the log")


def check_refusals_limited(scene, port):
    """30 refusals from one address: a few lines, the rest summed up; another
    address still gets its line."""
    flood = 30
    for _ in range(flood):
        http_exchange(port, page_request(port, "/nothing-here"), source="127.0.0.52")
    http_exchange(port, page_request(port, "/nothing-there"), source="127.0.0.53")
    summaries = lambda: [int(n) for n in re.findall(  # noqa: E731
        r"requests refused: \.\.\. (\d+) more like this from 127\.0\.0\.52\n", scene.err("view"))]
    printed = lambda: len(re.findall(r"refused GET /nothing-here from 127\.0\.0\.52:",  # noqa: E731
                                     scene.err("view")))
    wait_for(lambda: printed() + sum(summaries()) == flood, "every refusal printed or summed up")
    # The flood may straddle the end of an interval: 3 lines in each.
    check(sum(summaries()) > 0 and printed() <= 3 * (len(summaries()) + 1),
          f"{printed()} refusal lines from one address, summaries {summaries()}")
    check("refused GET /nothing-there from 127.0.0.53:" in scene.err("view"),
          "another address's refusal was held back")


class Slowloris:
    """Keeps `count` connections from `source` sending their header a byte
    every half second; a connection the server ends is opened again."""

    def __init__(self, port, source, count):
        self.port, self.source, self.count = port, source, count
        self.ended_by_server = 0
        self.first_wave_open = count
        self.stopping = False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def open(self, first_wave):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=5,
                                        source_address=(self.source, 0))
        sock.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nX-Slow: ".encode())
        return [sock, first_wave]

    def run(self):
        connections = [self.open(True) for _ in range(self.count)]
        while not self.stopping:
            time.sleep(0.5)
            for connection in connections:
                sock = connection[0]
                ended = bool(select.select([sock], [], [], 0)[0])
                if not ended:
                    try:
                        sock.send(b"a")
                    except OSError:
                        ended = True
                if ended:
                    sock.close()
                    self.ended_by_server += 1
                    if connection[1]:
                        self.first_wave_open -= 1
                    connection[:] = self.open(False)
        for connection in connections:
            connection[0].close()

    def stop(self):
        self.stopping = True
        self.thread.join()


def silent_pages(port, source, count):
    """WebSocket upgrades that never read a byte nor send one after."""
    pages = []
    for _ in range(count):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.bind((source, 0))
        sock.settimeout(5)
        sock.connect(("127.0.0.1", port))
        sock.sendall(upgrade_request(port))
        pages.append(sock)
    return pages


def frame_index(message):
    return int.from_bytes(message[16:20], "little")


def check_good_page(port):
    """The page's files load, and its WebSocket gets at least a third of the
    camera's frames (a loaded machine misses some of its own)."""
    for path in PAGE_FILES:
        try:
            reply = http_exchange(port, page_request(port, path))
        except OSError as error:
            raise Failure(f"{path} did not load under attack: {error}")
        check(status_of(reply) == 200, f"{path} under attack: {reply[:80]!r}")
    peer = WebSocketPeer(port)
    first = frame_index(peer.first_frame())
    received = 0
    while True:
        index = frame_index(peer.first_frame())
        received += 1
        if index >= first + WINDOW_FRAMES:
            break
    peer.close()
    share = received / (index - first)
    check(share >= 1 / 3, f"the good page got {share:.2f} of the frames under attack")


def browsers_now(scene):
    counts = re.findall(r"fetch \d+, (\d+) browsers", scene.err("view"))
    return int(counts[-1]) if counts else -1


def check_under_attack(scene, port):
    slowloris = Slowloris(port, "127.0.0.70", SLOWLORIS)
    pages = []
    try:
        pages = silent_pages(port, "127.0.0.71", SILENT_PAGES)
        check_good_page(port)
        # Trickling a byte every half second never ends a header: only a
        # deadline on the whole header ends them.
        wait_for(lambda: slowloris.first_wave_open == 0, "the trickled headers ended",
                 deadline=20)
        wait_for(lambda: "sent nothing for 5 s; dropping it" in scene.err("view"),
                 "silent pages dropped", deadline=20)
        wait_for(lambda: browsers_now(scene) == 0, "every silent page gone", deadline=20)
        check_good_page(port)
    finally:
        slowloris.stop()
        for page in pages:
            page.close()
    refused = re.findall(r"503 too many connections from this address", scene.err("view"))
    check(refused, "no page was refused for its address's connections")


def scenario(scene):
    scene.mediator()
    scene.device("000000000001", "--fps", "20", "--points", "20000")
    port = scene.view("view", "--fps", "40")
    check_escaped(scene, port)
    check_refusals_limited(scene, port)
    check_under_attack(scene, port)
    check(scene.all_running(), "a program ended")
    print("logs escaped and limited; a good page kept loading and its rate under attack")


if __name__ == "__main__":
    run_scenario(scenario)
