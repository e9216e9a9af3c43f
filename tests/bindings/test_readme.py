"""The README's Python and C# render clients, run as shown against a mediator
with one device (the port 5000 in them replaced by the mediator's)."""
import os
import re
import subprocess
import sys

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


def test_the_python_example(processes, mediator):
    start_device(processes, mediator, SN, 1000)
    a_frame_is_in(mediator)
    code = readme_block("python").replace("5000", str(mediator))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert re.fullmatch(rf"\['{SN}'\]\n{SN} \d+ \(1000, 3\)\n", done.stdout), done.stdout


def test_the_csharp_example(processes, mediator, tmp_path):
    start_device(processes, mediator, SN, 1000)
    a_frame_is_in(mediator)
    source = tmp_path / "ReadmeExample.cs"
    source.write_text("static class ReadmeExample { static void Main() {\n" +
                      readme_block("csharp").replace("5000", str(mediator)) + "}}\n")
    executable = str(tmp_path / "readme.exe")
    subprocess.run([program("QUORLANE_MCS"), "-warnaserror", f"-out:{executable}",
                    os.path.join(ROOT, "bindings", "csharp", "Quorlane.cs"), str(source)],
                   check=True, timeout=60)
    done = subprocess.run([program("QUORLANE_MONO"), executable], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(
                              program("QUORLANE_LIBRARY"))))
    assert done.returncode == 0, done.stderr
    assert re.search(rf"^{SN} \d+ 1000$", done.stdout, re.M), done.stdout
