"""Recording figures: whether quorlane-mediator --record keeps up with 4
cameras at 30 fps, and whether quorlane-device --replay reaches the
recorded rate.

    python3 bench/recording_bench.py --tools build/tools [--seconds 10] [--cameras 4]
                                     [--format quorlane|ros2|both]

Run 1: a mediator with --record, N quorlane-device processes at 30 fps of
200000 points (1.8 MB a frame) for S seconds. Printed: frames recorded /
frames sent (the devices' summaries), the recorder process's CPU time per
frame (from /proc, user + system), and bytes on disk per frame.
Run 2: the recording replayed with --all into a fresh mediator that records
again; printed: each camera's rate in both recordings (quorlane-record --info).
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time


def start(argv, err_path):
    with open(err_path, "w") as err:
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err)


def wait_port(err_path):
    for _ in range(200):
        found = re.search(r"listening on port (\d+)", open(err_path).read())
        if found:
            return int(found.group(1))
        time.sleep(0.05)
    sys.exit("the mediator did not start")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def recorder_pid(mediator_pid):
    """The recorder is the mediator's first child: it is forked before the relay's."""
    children = []
    for task in os.listdir(f"/proc/{mediator_pid}/task"):
        children += open(f"/proc/{mediator_pid}/task/{task}/children").read().split()
    return min(int(pid) for pid in children)


def rates(tools, path):
    info = subprocess.run([os.path.join(tools, "quorlane-record"), "--info", path],
                          capture_output=True, text=True, check=True).stdout
    return dict(re.findall(r"camera (\S+): .* ([\d.]+) fps", info))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tools", required=True, help="the folder of the built host programs")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--cameras", type=int, default=4)
    parser.add_argument("--format", default="quorlane", choices=("quorlane", "ros2", "both"),
                        help="what the mediator's recording holds")
    options = parser.parse_args()
    tools = options.tools
    work = tempfile.mkdtemp(prefix="quorlane-recording-bench-")
    recording = os.path.join(work, "bench.mcap")

    mediator = start([os.path.join(tools, "quorlane-mediator"), "--port", "0", "--quiet",
                      "--record", recording, "--format", options.format],
                     os.path.join(work, "mediator.err"))
    port = wait_port(os.path.join(work, "mediator.err"))
    recorder = recorder_pid(mediator.pid)
    sns = [f"{i + 1:012d}" for i in range(options.cameras)]
    devices = [start([os.path.join(tools, "quorlane-device"), "--server", f"127.0.0.1:{port}",
                      "--sn", sn, "--quiet", "--summary", os.path.join(work, sn + ".summary")],
                     os.path.join(work, sn + ".err")) for sn in sns]
    time.sleep(1)
    cpu_before = cpu_seconds(recorder)
    time.sleep(options.seconds)
    cpu = cpu_seconds(recorder) - cpu_before
    for device in devices:
        device.send_signal(signal.SIGINT)
        device.wait()
    time.sleep(0.5)
    mediator.send_signal(signal.SIGINT)
    mediator.wait()
    sent = sum(int(re.search(r"frames=(\d+)", open(os.path.join(work, sn + ".summary")).read())
                   .group(1)) for sn in sns)
    last = re.findall(r"recorded (\d+) frames into .*, (\d+) missed",
                      open(os.path.join(work, "mediator.err")).read())[-1]
    recorded, missed = int(last[0]), int(last[1])
    size = os.path.getsize(recording)
    # The CPU was read over the steady seconds only, at the devices' rate.
    steady_frames = options.cameras * 30 * options.seconds
    print(f"record --format {options.format}: {options.cameras} cameras at 30 fps, 200000 points, "
          f"{options.seconds:.0f} s")
    print(f"  frames recorded / sent: {recorded} / {sent} = {recorded / sent:.4f} ({missed} missed)")
    print(f"  recorder CPU: {cpu * 1000 / steady_frames:.2f} ms a frame "
          f"({cpu / options.seconds * 100:.0f} % of a core)")
    print(f"  on disk: {size / recorded / 1e6:.3f} MB a frame ({size / 1e6:.0f} MB)")

    replayed = os.path.join(work, "replayed.mcap")
    mediator = start([os.path.join(tools, "quorlane-mediator"), "--port", "0", "--quiet",
                      "--record", replayed], os.path.join(work, "mediator2.err"))
    port = wait_port(os.path.join(work, "mediator2.err"))
    began = time.monotonic()
    subprocess.run([os.path.join(tools, "quorlane-device"), "--server", f"127.0.0.1:{port}",
                    "--replay", recording, "--all", "--quiet"], check=True,
                   stderr=subprocess.DEVNULL)
    took = time.monotonic() - began
    time.sleep(0.3)
    mediator.send_signal(signal.SIGINT)
    mediator.wait()
    before, after = rates(tools, recording), rates(tools, replayed)
    print(f"replay --all: {took:.1f} s")
    for sn in sorted(before):
        print(f"  {sn}: recorded {before[sn]} fps, replayed {after.get(sn, '0')} fps")
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
