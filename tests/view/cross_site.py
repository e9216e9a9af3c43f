#!/usr/bin/env python3
"""quorlane-view against other sites: a WebSocket upgrade from a page of
another origin, and a request that names the server by a name not its own
(as DNS rebinding makes a browser send), are refused with 403 and one log
line each; names given with --allow-host are served. With --token every
request and the WebSocket must show the token, in the URL or in the cookie
the page gets with it, and the token never reaches the log. A Foxglove
client's WebSocket (its subprotocol, at / or /frames) passes the same gate,
and a WebSocket at / without that subprotocol is refused.

    cross_site.py --mediator M --device D --view V
"""
import os
import re
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from driver import check, wait_for  # noqa: E402
from bad_input import TIMEOUT, WebSocketPeer, http_exchange, status_of, upgrade_request  # noqa: E402
from view_programs import run_scenario  # noqa: E402

TOKEN = "k7Qz-93_xL.p~0aa"
FOXGLOVE = "Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n"


def raw_request(port, path="/", host=None, headers=""):
    host = f"127.0.0.1:{port}" if host is None else host
    return f"GET {path} HTTP/1.1\r\nHost: {host}\r\n{headers}\r\n".encode()


def refusals(err, text):
    return [line for line in err.splitlines() if "refused" in line and text in line]


def check_cases(scene, name, cases):
    """Each case from an address of its own, as refusal lines are limited per
    address: its status, and for a refusal its one log line."""
    for number, (what, request, statuses, logged) in enumerate(cases):
        before = len(refusals(scene.err(name), logged)) if logged else 0
        reply = http_exchange(scene.port, request, source=f"127.0.0.{40 + number}")
        check(status_of(reply) in statuses, f"{what}: status {status_of(reply)}, not {statuses}")
        if not logged:
            continue
        check("QLV1" not in reply, f"{what}: frames were sent")
        wait_for(lambda: len(refusals(scene.err(name), logged)) > before, f"{what} in the log")
        check(len(refusals(scene.err(name), logged)) == before + 1, f"{what}: logged more than once")


def check_foxglove_greets(port, cases):
    """Each request is upgraded to the Foxglove subprotocol and greeted with
    serverInfo."""
    for what, request in cases:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
            s.sendall(request)
            reply = b""
            while b'"op":"serverInfo"' not in reply:
                chunk = s.recv(65536)
                check(chunk, f"a Foxglove client {what}: closed after {reply[:200]!r}")
                reply += chunk
        head = reply.split(b"\r\n\r\n")[0].decode("latin-1")
        check(status_of(head) == 101 and "Sec-WebSocket-Protocol: foxglove.websocket.v1" in head,
              f"a Foxglove client {what}: {head!r}")


def check_names(scene):
    port = scene.port
    upgrade = lambda headers: upgrade_request(port).replace(  # noqa: E731
        f"Origin: http://127.0.0.1:{port}\r\n".encode(), headers.encode())
    check_cases(scene, "view", [
        ("the listen address", raw_request(port), {200}, None),
        ("localhost", raw_request(port, host=f"localhost:{port}"), {200}, None),
        ("an allowed name", raw_request(port, host="viewer.test"), {200}, None),
        ("an allowed name and port", raw_request(port, host=f"Viewer.Test:{port}"), {200}, None),
        ("a foreign name", raw_request(port, host=f"evil.example:{port}"), {403},
         f'Host "evil.example:{port}" does not name this server'),
        ("another port", raw_request(port, host="127.0.0.1:1"), {403}, 'Host "127.0.0.1:1"'),
        ("no Host", b"GET / HTTP/1.0\r\n\r\n", {403}, 'Host ""'),
        ("the page's own WebSocket", upgrade(f"Origin: http://127.0.0.1:{port}\r\n"), {101}, None),
        ("a WebSocket of another site", upgrade("Origin: http://evil.example\r\n"), {403},
         'a page of another site (Origin "http://evil.example")'),
        ("a WebSocket of another port", upgrade("Origin: http://127.0.0.1:1\r\n"), {403},
         'a page of another site (Origin "http://127.0.0.1:1")'),
        ("a Foxglove client of another site",
         upgrade_request(port, "/", FOXGLOVE).replace(f"Origin: http://127.0.0.1:{port}".encode(),
                                                      b"Origin: https://app.example"), {403},
         'a page of another site (Origin "https://app.example")'),
        ("a Foxglove client by a foreign name",
         upgrade_request(port, "/", FOXGLOVE).replace(f"Host: 127.0.0.1:{port}".encode(),
                                                      f"Host: evil.example:{port}".encode()), {403},
         f'Host "evil.example:{port}"'),
        ("a WebSocket at / without the subprotocol", upgrade_request(port, "/"), {403},
         "a WebSocket at / must ask for foxglove.websocket.v1"),
        ("a WebSocket at / of another subprotocol",
         upgrade_request(port, "/", "Sec-WebSocket-Protocol: foxglove.websocket.v12\r\n"), {403},
         "a WebSocket at / must ask for foxglove.websocket.v1"),
    ])
    no_origin = f"Origin: http://127.0.0.1:{port}\r\n".encode()
    check_foxglove_greets(port, [
        ("at /", upgrade_request(port, "/", FOXGLOVE)),
        ("without Origin", upgrade_request(port, "/", FOXGLOVE).replace(no_origin, b"")),
        ("at /frames", upgrade_request(port, "/frames", FOXGLOVE)),
        ("offering two subprotocols",
         upgrade_request(port, "/", "Sec-WebSocket-Protocol: x.other, foxglove.websocket.v1\r\n")),
    ])


def check_token(scene):
    port = scene.port
    cookie = f"quorlane-view-token-{port}"
    with_token = http_exchange(port, raw_request(port, f"/?token={TOKEN}"))
    check(status_of(with_token) == 200, f"the page with the token: {with_token[:80]!r}")
    check(re.search(rf"Set-Cookie: {cookie}={re.escape(TOKEN)};[^\r]*HttpOnly; SameSite=Strict",
                    with_token), f"no token cookie: {with_token[:400]!r}")
    check_cases(scene, "token view", [
        ("a file with the cookie", raw_request(port, "/viewer.js", headers=f"Cookie: {cookie}={TOKEN}\r\n"),
         {200}, None),
        ("no token", raw_request(port), {403}, "refused GET / from"),
        ("a wrong token", raw_request(port, "/?token=k7Qz-93_xL.p~0ab"), {403}, "no token or a wrong one"),
        ("a shorter token", raw_request(port, "/?token=k7Qz"), {403}, "no token or a wrong one"),
        ("a wrong cookie", raw_request(port, "/viewer.js", headers=f"Cookie: {cookie}=x{TOKEN}\r\n"),
         {403}, "GET /viewer.js"),
        ("the cookie of another port",
         raw_request(port, "/viewer.js", headers=f"Cookie: quorlane-view-token-1={TOKEN}\r\n"),
         {403}, "GET /viewer.js"),
        ("a WebSocket without the token", upgrade_request(port), {403}, "GET /frames"),
        ("a Foxglove client without the token", upgrade_request(port, "/", FOXGLOVE), {403},
         "refused GET / from"),
    ])
    check_foxglove_greets(port, [("with the token", upgrade_request(port, f"/?token={TOKEN}", FOXGLOVE))])
    peer = WebSocketPeer(port, path=f"/frames?token={TOKEN}")
    check(peer.first_frame()[:4] == b"QLV1", "the WebSocket with the token gets no frames")
    peer.close()
    check(TOKEN not in scene.err("token view"), "the token is in the log")


def scenario(scene):
    scene.mediator()
    scene.device("000000000001", "--fps", "20", "--points", "2000")
    scene.port = scene.view("view", "--allow-host", "viewer.test", "--idle-ms", "1000")
    check_names(scene)
    scene.port = scene.view("token view", "--token", TOKEN)
    check_token(scene)
    check(scene.all_running(), "a program ended")
    print("other sites and names refused; the token asked for")


if __name__ == "__main__":
    run_scenario(scenario)
