#!/usr/bin/env python3
"""quorlane-view against bad input: requests for paths outside its assets, an
oversized header, a method it does not serve, and WebSocket peers that send
messages or garbage. Each is refused and logged once, and the server keeps
serving the page and the frames.

    bad_input.py --mediator M --device D --view V
"""
import base64
import os
import re
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from driver import Failure, Programs, check, read_text, wait_for  # noqa: E402
from view_programs import program_arguments, run_with  # noqa: E402

TIMEOUT = 10  # seconds for any socket call, against a hang


def http_exchange(port, request, source="127.0.0.1"):
    """The server's whole reply to raw request bytes ("" when it closed at once)."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT,
                                  source_address=(source, 0)) as s:
        try:
            s.sendall(request)
        except (BrokenPipeError, ConnectionResetError):
            pass
        reply = b""
        try:
            while chunk := s.recv(65536):
                reply += chunk
        except ConnectionResetError:
            pass
    return reply.decode("latin-1")


def status_of(reply):
    found = re.match(r"HTTP/1\.[01] (\d{3})", reply)
    return int(found.group(1)) if found else None


def upgrade_request(port, path="/frames", headers=""):
    """A WebSocket upgrade as a page of the server's own origin sends it."""
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Origin: http://127.0.0.1:{port}\r\n{headers}"
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


class WebSocketPeer:
    """A WebSocket client on a raw socket, after its handshake. Like the page,
    it acknowledges each frame it reads, so that the server sends the next."""

    def __init__(self, port, path="/frames", source="127.0.0.1", headers=""):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT,
                                             source_address=(source, 0))
        self.sock.sendall(upgrade_request(port, path, headers))
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            check(chunk, "the server closed during the WebSocket handshake")
            head += chunk
        check(status_of(head.decode("latin-1")) == 101, f"no WebSocket upgrade: {head[:80]!r}")

    def receive_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def receive_message(self):
        """(opcode, payload) of the next message, or None once closed."""
        head = self.receive_exact(2)
        if head is None:
            return None
        length = head[1] & 0x7F
        if length == 126:
            length = int.from_bytes(self.receive_exact(2), "big")
        elif length == 127:
            length = int.from_bytes(self.receive_exact(8), "big")
        return head[0] & 0x0F, self.receive_exact(length)

    def first_frame(self, acknowledge=True):
        """The next binary message, a frame of a camera; acknowledged."""
        for _ in range(100):
            message = self.receive_message()
            check(message is not None, "the server closed a good WebSocket")
            if message[0] == 2:
                if acknowledge:
                    self.send_masked(2, b"QLA1" + message[1][4:16])
                return message[1]
        raise Failure("no binary message among the first 100")

    def closed_by_server(self):
        """True when the server ends the connection; messages before that are read away."""
        try:
            for _ in range(10000):
                message = self.receive_message()
                if message is None or message[0] == 8:
                    return True
        except (ConnectionResetError, socket.timeout):
            return False
        return False

    def send_masked(self, opcode, payload):
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked)

    def close(self):
        self.sock.close()


def check_bad_input(run, programs):
    """Bad requests and WebSocket peers are refused and logged once; the
    server goes on serving the page and the frames."""
    port = run.mediator(programs.mediator, "--quiet")
    run.start("device", [programs.device, "--server", f"127.0.0.1:{port}", "--sn", "000000000001",
                     "--fps", "20", "--points", "2000", "--quiet"])
    # Few workers, so that warming them all up takes few requests.
    run.start("view", [programs.view, "--server", f"127.0.0.1:{port}",
                       "--http-port", "0", "--max-connections", "16", "--quiet"])
    view_err = run.err_path("view")
    http_port = int(wait_for(lambda: re.search(r"serving the page at http://127\.0\.0\.1:(\d+)/",
                                               read_text(view_err)), "the view's URL").group(1))
    check_bad_requests(http_port, view_err)
    check_bad_sockets(http_port, view_err)
    check(status_of(http_exchange(http_port, page_request(http_port))) == 200,
          "the page is no longer served")
    peer = WebSocketPeer(http_port)
    check(peer.first_frame()[:4] == b"QLV1", "a fresh WebSocket gets no frames")
    peer.close()
    check(run.all_running(), "a program ended")
    print("bad input refused; the server kept serving")


def main():
    programs = program_arguments()
    run_with(Programs("quorlane-view-test-"), lambda run: check_bad_input(run, programs))


def refusal_lines(view_err, what):
    return [line for line in read_text(view_err).splitlines() if "refused" in line and what in line]


def page_request(port, path="/", headers=""):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{headers}\r\n".encode()


# More than the server's worker threads (--max-connections 16 and 16 spare):
# once each has served a request, a request it cannot even parse meets a
# worker holding an earlier request.
WORKERS_WARMED = 40


def check_bad_requests(port, view_err):
    for _ in range(WORKERS_WARMED):
        check(status_of(http_exchange(port, page_request(port))) == 200, "the page is not served")
    host = f"Host: 127.0.0.1:{port}".encode()
    oversized = b"GET / HTTP/1.1\r\n" + host + b"\r\nX-Filler: " + b"a" * 40000 + b"\r\n\r\n"
    cases = [
        # request, statuses it may get, a text of its one log line
        (page_request(port, "/../../etc/passwd"), {400, 404}, "/etc/passwd"),
        (page_request(port, "/%2e%2e/index.html"), {400, 404}, "index.html"),
        (page_request(port, "/three/..%2f..%2fsecret"), {400, 404}, "secret"),
        (b"POST /index.html HTTP/1.1\r\n" + host + b"\r\nContent-Length: 0\r\n\r\n", {405},
         "POST"),
        (oversized, {400, 413, 431, None}, "refused"),
    ]
    # Each from an address of its own: refusal lines are limited per address.
    for number, (request, statuses, logged) in enumerate(cases):
        before = len(refusal_lines(view_err, logged))
        reply = http_exchange(port, request, source=f"127.0.0.{10 + number}")
        check(status_of(reply) in statuses,
              f"{request[:40]!r}: status {status_of(reply)}, not one of {statuses}")
        check(not re.search(r"root:|<html", reply), f"{request[:40]!r} was served: {reply[:200]!r}")
        wait_for(lambda: len(refusal_lines(view_err, logged)) > before,
                 f"the refusal of {request[:40]!r} in the log")
        check(len(refusal_lines(view_err, logged)) == before + 1,
              f"{request[:40]!r} was logged more than once")


def check_bad_sockets(port, view_err):
    watcher = WebSocketPeer(port)
    watcher.first_frame()

    talker = WebSocketPeer(port)
    talker.send_masked(1, b"hello")
    check(talker.closed_by_server(), "a browser that sends a message is not closed")
    talker.close()
    check(len([l for l in read_text(view_err).splitlines() if "sent a message" in l]) == 1,
          "the message was not logged once")

    garbage = WebSocketPeer(port)
    garbage.sock.sendall(bytes(range(256)) * 8)
    check(garbage.closed_by_server(), "a browser that sends garbage is not closed")
    garbage.close()

    check_bad_foxglove(port, view_err)
    check(watcher.first_frame()[:4] == b"QLV1", "the other browser stopped getting frames")
    watcher.close()


def check_bad_foxglove(port, view_err):
    """A Foxglove client's text that is no request gets a warning status and
    keeps its connection; a binary message (we take no client channels)
    closes it, with one line."""
    client = WebSocketPeer(port, path="/", source="127.0.0.30",  # its lines are limited apart
                           headers="Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n")
    client.send_masked(1, b"not json")
    for _ in range(10):
        opcode, text = client.receive_message()
        if opcode == 1 and b'"op":"status"' in text:
            break
    else:
        raise Failure("no status for a text that is not JSON")
    check(b'"level":1' in text and b"not JSON" in text, f"the status: {text!r}")
    client.send_masked(2, b"\x01" + bytes(12))
    check(client.closed_by_server(), "a Foxglove client that sends binary data is not closed")
    client.close()
    lines = [line for line in read_text(view_err).splitlines()
             if "foxglove client" in line and "sent a message (opcode 2, 13 bytes)" in line]
    check(len(lines) == 1, f"the binary message was not logged once: {lines}")


if __name__ == "__main__":
    main()
