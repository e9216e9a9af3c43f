"""quorlane.Device: frames sent from Python reach a C render client
(quorlane-render checking each against the synthetic scene) bit for bit."""
import time

import pytest

import quorlane
from conftest import SceneFrame, program, summary_fields
from driver import DEADLINE

SN = "000000000042"  # quorlane-render checks against the scene of seed 42
POINTS = 2500


@pytest.mark.parametrize("moved_mm", [
    0,  # the scene's floats as they are: every frame checked matches
    1,  # one point a millimetre off in every frame: every frame checked differs
])
def test_scene_frames_sent_from_python_arrive_bit_for_bit(processes, mediator, tmp_path,
                                                          moved_mm):
    summary = str(tmp_path / "render.summary")
    with quorlane.Device("127.0.0.1", mediator, SN) as device:
        render = None
        end = time.monotonic() + DEADLINE
        for index in range(10000):
            frame = SceneFrame(42, index, POINTS)
            points = frame.points.copy()
            points[0, 0] += moved_mm / 1000
            assert device.send(points, frame.colors, frame.head_count,
                               compress=index % 2 == 1) == index
            if render is None:
                render = processes.start("render", [
                    program("QUORLANE_RENDER"), "--server", f"127.0.0.1:{mediator}",
                    "--verify", "--frames", "15", "--fps", "30", "--summary", summary,
                    "--quiet"])
            if render.poll() is not None or time.monotonic() > end:
                break
            time.sleep(0.02)
    assert render.wait(timeout=DEADLINE) == (0 if moved_mm == 0 else 1), processes.err("render")
    fields = summary_fields(summary)
    assert fields["sn"] == SN
    counted, zero = ("verified", "mismatched") if moved_mm == 0 else ("mismatched", "verified")
    assert int(fields[counted]) >= 3 and fields[zero] == "0", fields
