"""Recordings in the standard form end to end: the mediator and
quorlane-record write PointCloud2 recordings, --convert turns ours into one,
Foxglove's readers (@mcap/core, @foxglove/rosmsg, rosmsg2-serialization) draw
the same points from them, replay gives the frames back bit for bit, and
clouds that make no frame are refused.

Each scenario is run by CTest with the arguments of recording_scenarios.py.
"""
import json
import math
import os
import subprocess
import sys

from recording_scenarios import (
    HERE, MIN_FRAMES, OPTIONS, SNS, Session, by_sn, check, check_replay, run)
from driver import run_chosen_scenario, scenario_parser  # on the path recording_scenarios gives

# Each camera turned a different way, so that a transform mixing up the axes
# shows: camera 1 looks forward from 2.5 m back, camera 2 is turned a quarter
# about the vertical and stands 1 m right, 2 m forward.
PLACEMENTS = {
    SNS[0]: [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -2.5, 0, 0, 0, 1],
    SNS[1]: [0, 0, 1, 1, 0, 1, 0, 0.5, -1, 0, 0, 2, 0, 0, 0, 1],
}
# The world frame's axes in the room's (x, z, y) and the optical frame's in
# the camera's (y negated).
ROOM_TO_WORLD = [[1, 0, 0], [0, 0, 1], [0, 1, 0]]
CAMERA_TO_OPTICAL = [[1, 0, 0], [0, -1, 0], [0, 0, 1]]


def matmul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def quaternion_matrix(q):
    x, y, z, w = q
    return [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]]


def foxglove(s, path):
    argv = [s.programs.node, os.path.join(HERE, "ros2_read.cjs"), s.programs.modules, path]
    result = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    check(result.returncode == 0, f"Foxglove's readers failed on {path}: {result.stderr.strip()}")
    return json.loads(result.stdout)


def standard_session(s):
    """A mediator recording both forms, quorlane-record the standard form
    beside it, both with the placements; then the mediator's file converted
    to the standard form."""
    extrinsics = s.path("extrinsics.json")
    with open(extrinsics, "w") as out:
        json.dump(PLACEMENTS, out)
    port = s.mediator("mediator_a", "--record", s.path("a.mcap"), "--format", "both",
                      "--extrinsics", extrinsics)
    s.record_for_a_while(port, s.path("b.mcap"), "mediator_a", "--format", "ros2",
                         "--extrinsics", extrinsics)
    check(s.stop("mediator_a") == 0, "the recording mediator failed")
    for sn in SNS:
        s.stop(sn)
    result = run([s.programs.record, "--convert", s.path("a.mcap"), "--format", "ros2",
                  "--out", s.path("c.mcap")])
    check(result.returncode == 0, f"--convert: {result.stderr}")
    frames, _ = s.frames(s.path("a.mcap"))
    check(f"converted {len(frames)} frames" in result.stderr, f"--convert said {result.stderr}")
    return frames


def check_channels(name, read, forms):
    check(read["profile"] == "ros2", f"{name}: profile {read['profile']!r}")
    want = {("/tf_static", "tf2_msgs/msg/TFMessage", "ros2msg", "cdr")}
    for sn in SNS:
        want.add((f"/quorlane/sn_{sn}/points", "sensor_msgs/msg/PointCloud2", "ros2msg", "cdr"))
        want.add((f"/quorlane/sn_{sn}/layout", "quorlane_msgs/msg/FrameLayout", "ros2msg", "cdr"))
        if "quorlane" in forms:
            want.add((f"/quorlane/{sn}", "quorlane.PointFrame", "quorlane.layout",
                      "quorlane.point_frame"))
    got = {(c["topic"], c["schema_name"], c["schema_encoding"], c["message_encoding"])
           for c in read["channels"]}
    check(got == want, f"{name}: channels {sorted(got)}")
    for schema in ("sensor_msgs/msg/PointCloud2", "tf2_msgs/msg/TFMessage"):
        check(read["common"].get(schema) is True,
              f"{name}: the {schema} schema differs from the common definition")


def check_clouds(name, read, records):
    """Every cloud in the optical frame of its camera, stamped with its
    receipt time, its points the records given by (sn_hex, index)."""
    check(read["clouds"], f"{name}: no clouds")
    for cloud in read["clouds"]:
        key = (cloud["sn_hex"], cloud["sequence"])
        sn = bytes.fromhex(cloud["sn_hex"]).decode()
        check(cloud["frame_id"] == "sn_" + sn and cloud["stamp"] == cloud["log_time"],
              f"{name}: cloud {key}: frame_id {cloud['frame_id']}, stamp {cloud['stamp']}")
        check(cloud["fields"] == "x,y,z,rgb" and cloud["point_step"] == 16,
              f"{name}: cloud {key}: fields {cloud['fields']}, step {cloud['point_step']}")
        check(records.get(key) == (cloud["count"], cloud["crc"]),
              f"{name}: cloud {key} holds other points than the camera's frame")


def check_transforms(name, read):
    got = {t["child"]: t for t in read["transforms"]}
    check(sorted(got) == sorted("sn_" + sn for sn in SNS), f"{name}: transforms {sorted(got)}")
    for sn, m in PLACEMENTS.items():
        transform = got["sn_" + sn]
        rotation = [m[0:3], m[4:7], m[8:11]]
        want_rotation = matmul(matmul(ROOM_TO_WORLD, rotation), CAMERA_TO_OPTICAL)
        want_translation = [sum(ROOM_TO_WORLD[i][k] * m[4 * k + 3] for k in range(3))
                            for i in range(3)]
        got_rotation = quaternion_matrix(transform["rotation"])
        close = all(math.isclose(got_rotation[i][j], want_rotation[i][j], abs_tol=1e-9)
                    for i in range(3) for j in range(3))
        close = close and all(math.isclose(a, b, abs_tol=1e-9)
                              for a, b in zip(transform["translation"], want_translation))
        check(transform["parent"] == "world" and close,
              f"{name}: the transform of {sn} is {transform}, the placement {m}")


def standard_readers(s):
    """Foxglove's readers draw our recordings: the channels, schemas and
    profile a viewer looks for, every cloud the camera's points, every
    camera placed by /tf_static; a converted file holds the same messages as
    one recorded so."""
    standard_session(s)
    a = foxglove(s, s.path("a.mcap"))
    check_channels("a.mcap", a, ("quorlane", "ros2"))
    # The reader decodes our own frames' records beside the clouds.
    records = {(f["sn_hex"], f["sequence"]): (f["count"], f["crc"]) for f in a["frames"]}
    check(len(records) >= 2 * MIN_FRAMES, f"a.mcap: {len(records)} frames")
    check_clouds("a.mcap", a, records)
    check(len(a["clouds"]) == len(records), "a.mcap: not every frame has its cloud")
    check_transforms("a.mcap", a)
    c = foxglove(s, s.path("c.mcap"))
    check_channels("c.mcap", c, ("ros2",))
    for kind in ("clouds", "layouts"):
        check([m["message_crc"] for m in c[kind]] == [m["message_crc"] for m in a[kind]],
              f"c.mcap: the converted {kind} differ from those recorded")
    check_transforms("c.mcap", c)
    b = foxglove(s, s.path("b.mcap"))
    check_channels("b.mcap", b, ("ros2",))
    check(len(b["clouds"]) >= MIN_FRAMES, f"b.mcap: {len(b['clouds'])} clouds")
    check_clouds("b.mcap", b, records)
    check_transforms("b.mcap", b)


def standard_round_trip(s):
    """A recording in the standard form replays with --all into a fresh
    mediator, which records the standard form too, bit for bit, spaced as
    recorded; --info and --export read it as they read ours."""
    recorded = by_sn(standard_session(s))
    converted = by_sn(s.frames(s.path("c.mcap"))[0])
    check(converted == recorded, "our reader finds other frames in the converted file")
    check_replay(s, recorded, "c.mcap", "mediator_d", "d.mcap", "--format", "ros2")
    info = run([s.programs.record, "--info", s.path("c.mcap")]).stdout
    check("complete, 2 cameras" in info and "format = ros2" in info, f"--info: {info}")
    for name in ("a", "c"):
        result = run([s.programs.record, "--export", s.path(name + ".mcap"), "--ply",
                      s.path("ply-" + name), "--sn", SNS[1], "--every", "5"])
        check(result.returncode == 0, f"--export {name}.mcap: {result.stderr}")
    names = sorted(os.listdir(s.path("ply-a")))
    check(names and names == sorted(os.listdir(s.path("ply-c"))), "--export wrote other files")
    for ply in names:
        with open(os.path.join(s.path("ply-a"), ply), "rb") as a, \
                open(os.path.join(s.path("ply-c"), ply), "rb") as c:
            check(a.read() == c.read(), f"{ply} differs between the two forms")


# The recordings whose one frame's messages make no frame, and what the
# programs say of them.
BAD = {
    "no-z": "a PointCloud2 of a layout that gives no points: no field z",
    "short-data": "a PointCloud2 of a layout that gives no points: the rows need 80 bytes of "
                  "data, there are 72",
    "head-past-cloud": "a layout of 99 head points for a cloud of 5",
    "not-cdr": "not a PointCloud2: shorter than the CDR header",
    "nan": "a PointCloud2 with 1 points that are not int16 millimetres",
}


def standard_bad_input(s):
    """--format and --convert given wrong are usage errors; a PointCloud2
    recording with a wrong layout or length is refused by replay and export,
    naming the frame, its topic and the fault."""
    for argv, said in ((["--info", s.path("x.mcap"), "--format", "ros2"], "--format goes with"),
                       (["--convert", s.path("x.mcap")], "--convert needs --out"),
                       (["--convert", s.path("x.mcap"), "--out", s.path("y.mcap"), "--format",
                         "rosbag"], "--format")):
        open(s.path("x.mcap"), "wb").close()
        result = run([s.programs.record, *argv])
        check(result.returncode == 2 and said in result.stderr,
              f"quorlane-record {' '.join(argv)}: exit {result.returncode}, {result.stderr}")
    port = s.mediator("mediator")
    good = s.path("good.mcap")
    run([s.programs.sample, good, "bad-ros2", "none"])
    result = run([s.programs.record, "--export", good, "--ply", s.path("ply-good")])
    check(result.returncode == 0, f"--export of the unspoilt file: {result.stderr}")
    for kind, fault in BAD.items():
        path = s.path(kind + ".mcap")
        made = run([s.programs.sample, path, "bad-ros2", kind])
        check(made.returncode == 0, f"recording_sample {kind}: {made.stderr}")
        said = "frame 7 on /quorlane/sn_BAD000000001/points: " + fault
        export = run([s.programs.record, "--export", path, "--ply", s.path("ply-" + kind)])
        check(export.returncode == 1 and said in export.stderr,
              f"--export of {kind}: exit {export.returncode}, {export.stderr.strip()}")
        replay = run([s.programs.device, "--server", f"127.0.0.1:{port}", "--replay", path,
                      "--sn", "BAD000000001", "--quiet"])
        check(replay.returncode == 1 and said in replay.stderr,
              f"--replay of {kind}: exit {replay.returncode}, {replay.stderr.strip()}")


SCENARIOS = {f.__name__: f for f in (standard_readers, standard_round_trip, standard_bad_input)}


def main():
    parser = scenario_parser(SCENARIOS, __doc__, OPTIONS)
    return run_chosen_scenario(SCENARIOS, Session, parser)


if __name__ == "__main__":
    sys.exit(main())
