"""The C# binding under Mono: its declarations and records against the header
and the library, fetched and sent frames checked bit for bit, failures."""
import os
import subprocess

import numpy

from conftest import SceneFrame, free_port, program, same_bits, start_device, summary_fields

SN = "000000000031"
POINTS = 4000


def run_test_program(*arguments):
    environment = dict(os.environ,
                       LD_LIBRARY_PATH=os.path.dirname(program("QUORLANE_LIBRARY")))
    return subprocess.run([program("QUORLANE_MONO"), program("QUORLANE_CSHARP_TEST"),
                           *arguments], env=environment, capture_output=True, text=True,
                          timeout=60)


def test_the_records_match_the_header():
    done = run_test_program("layouts")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "checked 21 sizes and offsets, 0 wrong" in done.stdout


def test_every_export_is_declared_and_binds():
    done = run_test_program("exports")
    assert done.returncode == 0, done.stdout + done.stderr
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "core",
                           "exported_functions.txt")) as listed:
        assert done.stdout.split() == listed.read().split()


def test_a_fetched_frame_is_the_scene_bit_for_bit(processes, mediator, tmp_path):
    start_device(processes, mediator, SN, POINTS)
    output = tmp_path / "frame.bin"
    done = run_test_program("fetch", "127.0.0.1", str(mediator), SN, str(output))
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"devices {SN}\n" in done.stdout
    assert "version 1.0.0 log_lines yes" in done.stdout
    data = output.read_bytes()
    index, head, body = numpy.frombuffer(data, dtype="<u4", count=3)
    floats = numpy.frombuffer(data, dtype="<f4", offset=12).reshape(2, -1, 3)
    expected = SceneFrame(int(SN), index, head + body)
    assert (head, body, head + body) == (expected.head_count, expected.body_count, POINTS)
    assert same_bits(floats[0], expected.points) and same_bits(floats[1], expected.colors)


def test_failures_are_exceptions_with_their_code(silent_peer):
    done = run_test_program("failures", "127.0.0.1", str(silent_peer), str(free_port()))
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines() == ["Timeout kinect_fetch_all_devices_data", "RoleException",
                                        "Connect kinect_init_render", "done"]


def test_frames_sent_from_csharp_reach_a_c_render_client_bit_for_bit(processes, mediator,
                                                                     tmp_path):
    sn, count = "000000000043", 40  # quorlane-render checks against the scene of seed 43
    for index in range(count):
        with open(tmp_path / f"frame-{index}.bin", "wb") as frame:
            subprocess.run([program("QUORLANE_SCENE_FLOATS"), "43", str(index), "2000"],
                           stdout=frame, check=True, timeout=30)
    environment = dict(os.environ,
                       LD_LIBRARY_PATH=os.path.dirname(program("QUORLANE_LIBRARY")))
    sender = subprocess.Popen([program("QUORLANE_MONO"), program("QUORLANE_CSHARP_TEST"), "send",
                               "127.0.0.1", str(mediator), sn, str(tmp_path), str(count)],
                              env=environment, stdout=subprocess.PIPE, text=True)
    processes.running["sender"] = sender
    assert sender.stdout.readline() == "sent 0\n"
    summary = tmp_path / "render.summary"
    render = processes.start("render", [
        program("QUORLANE_RENDER"), "--server", f"127.0.0.1:{mediator}", "--verify",
        "--frames", "20", "--fps", "30", "--summary", str(summary), "--quiet"])
    assert render.wait(timeout=60) == 0, processes.err("render")
    fields = summary_fields(summary)
    assert fields["sn"] == sn and fields["mismatched"] == "0" and int(fields["verified"]) >= 3
    sender.stdout.read()
    assert sender.wait(timeout=60) == 0
