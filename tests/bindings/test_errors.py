"""Failures as exceptions: deadlines, refused and closed connections, the one
role per process, bad arguments; and the library's log through logging."""
import builtins
import logging
import socket
import threading
import time

import numpy
import pytest

import quorlane
from conftest import free_port

DEADLINE_S = 0.3


@pytest.mark.parametrize("call", ["devices", "fetch"])
def test_a_silent_peer_times_out(silent_peer, call):
    with quorlane.Render("127.0.0.1", silent_peer, timeout=DEADLINE_S) as render:
        started = time.monotonic()
        with pytest.raises(quorlane.TimeoutError) as raised:
            getattr(render, call)()
        assert time.monotonic() - started < 5, "a 0.3 s deadline that hung"
    assert isinstance(raised.value, builtins.TimeoutError)
    assert (raised.value.code, raised.value.code_name) == (15, "KINECT_ERR_TIMEOUT")


def test_a_device_times_out_once_a_silent_peer_buffers_no_more(silent_peer):
    many = numpy.full((200000, 3), 0.5, dtype=numpy.float32)
    with quorlane.Device("127.0.0.1", silent_peer, "000000000001", timeout=DEADLINE_S) as device:
        with pytest.raises(quorlane.TimeoutError):
            for _ in range(50):  # the socket buffers fill within a few frames
                device.send(many, many * 0)


def test_nothing_listening_is_a_connect_error():
    with pytest.raises(quorlane.ConnectError) as raised:
        quorlane.Render("127.0.0.1", free_port())
    assert raised.value.code == 11
    assert "kinect_init_render returned 11 (KINECT_ERR_CONNECT" in str(raised.value)


def test_a_peer_that_closes_is_a_recv_error():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    def take_hello_and_close():
        peer, _ = listener.accept()
        peer.recv(14)
        peer.close()

    closer = threading.Thread(target=take_hello_and_close)
    closer.start()
    try:
        with quorlane.Render("127.0.0.1", listener.getsockname()[1]) as render:
            closer.join(timeout=10)
            with pytest.raises(quorlane.RecvError) as raised:
                render.devices()
        assert raised.value.function == "kinect_list_available_devices"
    finally:
        closer.join(timeout=10)
        listener.close()


def test_one_role_per_process(silent_peer):
    with quorlane.Render("127.0.0.1", silent_peer):
        for second in (lambda: quorlane.Render("127.0.0.1", silent_peer),
                       lambda: quorlane.Device("127.0.0.1", silent_peer, "000000000001")):
            with pytest.raises(quorlane.RoleError, match="one connection per process"):
                second()
    with quorlane.Device("127.0.0.1", silent_peer, "000000000001") as device:
        assert not device.closed  # free again once the first one closed


def test_a_failed_init_frees_the_role():
    for _ in range(2):
        with pytest.raises(quorlane.ConnectError):
            quorlane.Render("127.0.0.1", free_port())


def test_a_closed_render_refuses_calls(silent_peer):
    render = quorlane.Render("127.0.0.1", silent_peer)
    render.close()
    render.close()  # twice is harmless
    for call in (render.devices, render.fetch, render.unbind, lambda: render.bind("1")):
        with pytest.raises(ValueError, match="closed"):
            call()


@pytest.mark.parametrize("make", [
    lambda port: quorlane.Device("127.0.0.1", port, ""),
    lambda port: quorlane.Device("127.0.0.1", port, "1234567890123"),
    lambda port: quorlane.Device("127.0.0.1", port, "000000000001", data_type=256),
    lambda port: quorlane.Render("127.0.0.1", port, timeout=-1),
])
def test_bad_arguments_are_refused_before_connecting(silent_peer, make):
    with pytest.raises(ValueError):
        make(silent_peer)
    quorlane.Render("127.0.0.1", silent_peer).close()  # and leave the role free


def test_the_library_log_goes_to_logging(caplog):
    with caplog.at_level(logging.INFO, logger="quorlane"):
        with pytest.raises(quorlane.ConnectError):
            quorlane.Render("127.0.0.1", free_port())
    lines = [record.getMessage() for record in caplog.records if record.name == "quorlane"]
    assert lines and all(isinstance(line, str) and "\n" not in line for line in lines)
