"""The README's Python and C# render clients, run as shown against a mediator
with one device (the port 5000 in them replaced by the mediator's)."""
import os
import re
import shutil
import subprocess
import sys

import pytest
import quorlane
from conftest import program, start_device
from driver import wait_for

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
SN = "000000000061"


def readme_block(language):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        section = readme.read().split("## Python and C#\n", 1)[1].split("\n## ", 1)[0]
    return re.search(f"```{language}\n(.*?)```", section, re.S).group(1)


def a_frame_is_in(port):
    with quorlane.Render("127.0.0.1", port) as render:
        wait_for(lambda: render.fetch(), "the device's first frame")


def run_python_example(processes, mediator, python, environment=None):
    """Runs the README's Python example with python against a mediator with
    one device; fails unless it printed the device and its frame."""
    start_device(processes, mediator, SN, 1000)
    a_frame_is_in(mediator)
    code = readme_block("python").replace("5000", str(mediator))
    done = subprocess.run([python, "-c", code], capture_output=True, text=True, timeout=60,
                          env=environment, cwd="/")
    assert done.returncode == 0, done.stderr
    assert re.fullmatch(rf"\['{SN}'\]\n{SN} \d+ \(1000, 3\)\n", done.stdout), done.stdout


def test_the_python_example(processes, mediator):
    run_python_example(processes, mediator, sys.executable)


@pytest.mark.parametrize("first_call, library_lines", [
    ("", False),  # quiet by default: the lines go to Library.LogLine, which no one handles
    ("Quorlane.Library.LogToStandardOutput();", True),
])
def test_the_csharp_example_with_the_library_beside_it(processes, mediator, tmp_path,
                                                       first_call, library_lines):
    # No variable finds the library: it sits next to the program, as the README copies it.
    start_device(processes, mediator, SN, 1000)
    a_frame_is_in(mediator)
    code = readme_block("csharp").replace("5000", str(mediator))
    source = tmp_path / "Example.cs"
    source.write_text(re.sub(r"(static void Main\(\)\s*\{)", rf"\1 {first_call}", code))
    executable = str(tmp_path / "example.exe")
    subprocess.run([program("QUORLANE_MCS"), "-warnaserror", f"-out:{executable}",
                    os.path.join(ROOT, "bindings", "csharp", "Quorlane.cs"), str(source)],
                   check=True, timeout=60)
    shutil.copy(program("QUORLANE_LIBRARY"), tmp_path / "libquorlane.so")
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("QUORLANE_LIBRARY", "LD_LIBRARY_PATH")}
    done = subprocess.run([program("QUORLANE_MONO"), executable], capture_output=True, text=True,
                          timeout=60, env=environment, cwd="/")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    frame_lines = [line for line in lines if re.fullmatch(rf"{SN} \d+ 1000", line)]
    assert len(frame_lines) == 1, done.stdout
    assert (len(lines) > 1) == library_lines, done.stdout
