#!/usr/bin/env python3
"""The README's C examples: the README shows exactly the example sources, and
the device example and the render example run against each other through a
real quorlane-mediator on loopback.

    run_examples.py --readme README.md --sources DIR --version V \
        --mediator M --device D --render R
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                                "support"))
from driver import (  # noqa: E402
    DEADLINE, Failure, listening_port, read_text, start_program, wait_for)


def fail(message):
    print("FAILED: " + message)
    sys.exit(1)


def check_readme(readme, sources):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    for name in ("device.c", "render.c"):
        with open(os.path.join(sources, name), encoding="utf-8") as f:
            source = f.read()
        if "```c\n" + source + "```\n" not in text:
            fail("README.md does not show " + name + " exactly, as one ```c block")


def run_examples(args, work):
    errors = os.path.join(work, "mediator.err")
    mediator = start_program([args.mediator, "--port", "0", "--listen", "127.0.0.1"], errors)
    device = None
    try:
        port = str(listening_port(lambda: read_text(errors), mediator))
        device = subprocess.Popen([args.device, "127.0.0.1", port], stdout=subprocess.DEVNULL)
        wait_for(lambda: "device 000000000001 connected" in read_text(errors),
                 "the device example at the mediator")
        render = subprocess.run([args.render, "127.0.0.1", port], capture_output=True,
                                text=True, timeout=DEADLINE)
        lines = render.stdout.splitlines()
        if render.returncode != 0 or len(lines) != 3:
            fail("render example: exit %d, output %r" % (render.returncode, render.stdout))
        if lines[0] != "Quorlane " + args.version or lines[1] != "1 devices online":
            fail("render example's first lines: %r" % lines[:2])
        frame = re.fullmatch(r"SN 000000000001 frame (\d+) points 3", lines[2])
        if not frame or int(frame.group(1)) >= 300:
            fail("render example's device line: %r" % lines[2])
        if device.wait(timeout=DEADLINE) != 0:
            fail("device example exited %d" % device.returncode)
    finally:
        if device is not None and device.poll() is None:
            device.kill()
        mediator.send_signal(signal.SIGTERM)
        try:
            mediator.wait(timeout=10)
        except subprocess.TimeoutExpired:
            mediator.kill()
            mediator.wait()


def main():
    parser = argparse.ArgumentParser()
    for option in ("readme", "sources", "version", "mediator", "device", "render"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()
    check_readme(args.readme, args.sources)
    with tempfile.TemporaryDirectory(prefix="quorlane-examples-") as work:
        try:
            run_examples(args, work)
        except Failure as failure:
            fail(str(failure))
    print("examples: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
