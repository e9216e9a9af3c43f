"""The examples against a mediator and a Python device sending a known patch
(see start_patch_device)."""
import os
import subprocess
import sys

import numpy
import open3d
import pytest

from conftest import start_patch_device
from driver import DEADLINE

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                        "examples", "python")
SN = "000000000051"


@pytest.fixture
def patch_device(processes, mediator):
    start_patch_device(processes, mediator, SN)
    return mediator


def run_example(name, *arguments):
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *arguments],
                          capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_numpy_stats_describes_the_patch(patch_device):
    output = run_example("numpy_stats.py", "127.0.0.1", str(patch_device), "--fetches", "20")
    assert f"{SN}: frame " in output
    assert "1681 points (1681 head, 0 body)" in output
    assert "box      [-1.  -0.5  2. ] .. [-0.2  0.5  2. ] m" in output
    assert "colour   [1. 0. 0.]" in output


def test_open3d_view_draws_the_patch_on_the_left_in_red(patch_device, tmp_path):
    path = str(tmp_path / "view.png")
    assert "1681 points drawn" in run_example("open3d_view.py", "127.0.0.1", str(patch_device),
                                              "--png", path)
    picture = numpy.asarray(open3d.io.read_image(path))
    assert picture.shape == (480, 640, 3)
    red = numpy.all(picture == [255, 0, 0], axis=2)
    lit = numpy.any(picture != 0, axis=2)
    # Columns 320 + 525 x / 2: 58 to 268; rows 240 -/+ 525 y / 2: 109 to 371.
    assert red[109:372, 58:269].sum() >= 1681 * 0.9
    assert not lit[:, 275:].any() and not lit[:100].any() and not lit[380:].any()
