#!/usr/bin/env python3
"""The demo's folders per run (scripts/demo-run-folder, which scripts/demo
calls with run-DATE-TIME[-view]): runs one after another, in the same second
and all at once each get a folder of their own, no run removes what an
earlier one wrote, and demo-output/latest names the newest.

    demo_run_folder.py
"""
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from driver import Failure, check  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                      "scripts", "demo-run-folder")


def new_run(outputs, name):
    """The folder a demo run named NAME gets; the run writes its log into it,
    as the demo does first."""
    done = subprocess.run([SCRIPT, outputs, name], capture_output=True, text=True, timeout=30)
    check(done.returncode == 0, f"demo-run-folder {name} failed: {done.stderr}")
    folder = done.stdout.strip()
    check(os.path.dirname(folder) == outputs, f"{folder} is not a folder of {outputs}")
    check(os.path.isdir(folder), f"{folder} was not made")
    check(os.listdir(folder) == [], f"{folder} already held {os.listdir(folder)}")
    with open(os.path.join(folder, "build-log.txt"), "w") as log:
        log.write(folder)
    return folder


def check_latest(outputs, folder):
    latest = os.path.join(outputs, "latest")
    check(os.path.realpath(latest) == os.path.realpath(folder),
          f"latest names {os.path.realpath(latest)}, not the newest run {folder}")


def check_kept(outputs, folders):
    """Every run's folder still holds its own log, and only that."""
    for folder in folders:
        path = os.path.join(outputs, os.path.basename(folder))
        check(os.listdir(path) == ["build-log.txt"], f"{path} holds {os.listdir(path)}")
        with open(os.path.join(path, "build-log.txt")) as log:
            check(log.read() == folder, f"{path} holds another run's log")


def main():
    with tempfile.TemporaryDirectory() as scratch:
        outputs = os.path.join(scratch, "demo-output")  # not there before the first run
        folders = []
        # A plain run, two more in the same second, a --view run in that
        # second, then a plain run a second later.
        for name in ["run-20270101-101500"] * 3 + ["run-20270101-101500-view",
                                                   "run-20270101-101501"]:
            folders.append(new_run(outputs, name))
            check_latest(outputs, folders[-1])
        check(len(set(folders)) == len(folders), f"runs shared a folder: {folders}")
        check_kept(outputs, folders)

        # Eight runs started at once in one second: each claims a folder of its own.
        with ThreadPoolExecutor(max_workers=8) as pool:
            together = list(pool.map(lambda _: new_run(outputs, "run-20270101-101502"), range(8)))
        check(len(set(together)) == 8, f"runs started together shared a folder: {together}")
        check(os.path.realpath(os.path.join(outputs, "latest")) in map(os.path.realpath, together),
              "latest names none of the runs started together")
        folders += together
        check_kept(outputs, folders)

        # The link still holds when demo-output is moved, and nothing but the
        # runs' folders and the link was left in it.
        folders.append(new_run(outputs, "run-20270101-101503"))
        moved = os.path.join(scratch, "moved")
        os.rename(outputs, moved)
        check_latest(moved, os.path.join(moved, os.path.basename(folders[-1])))
        check(sorted(os.listdir(moved)) ==
              sorted(["latest"] + [os.path.basename(f) for f in folders]),
              f"demo-output holds {sorted(os.listdir(moved))}")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        sys.exit(1)
    print("demo_run_folder: passed")
