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
import time

DEADLINE = 30  # seconds before a wait counts as hung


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


def wait_for_text(path, pattern):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        with open(path, encoding="utf-8", errors="replace") as f:
            match = re.search(pattern, f.read())
        if match:
            return match
        time.sleep(0.05)
    fail("gave up waiting for " + repr(pattern) + " in the mediator's output")


def run_examples(args, work):
    errors = os.path.join(work, "mediator.err")
    with open(errors, "w") as err:
        mediator = subprocess.Popen([args.mediator, "--port", "0", "--listen", "127.0.0.1"],
                                    stdout=subprocess.DEVNULL, stderr=err)
    device = None
    try:
        port = wait_for_text(errors, r"listening on port (\d+)").group(1)
        device = subprocess.Popen([args.device, "127.0.0.1", port], stdout=subprocess.DEVNULL)
        wait_for_text(errors, r"device 000000000001 connected")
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
        run_examples(args, work)
    print("examples: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
