"""python3 -m quorlane.calibrate against posed synthetic cameras of one room:
the placements it finds against the poses the cameras were given, and its
refusals of cameras it cannot place."""
import json
import math
import os
import re
import signal
import subprocess
import sys

import numpy
import pytest

from conftest import SceneFrame, program, start_device, start_mediator

POINTS = 30000
REFERENCE = "000000000001"


def pose_matrix(x, y, z, yaw, pitch, roll):
    """The matrix of quorlane-device --pose x,y,z,yaw,pitch,roll, built here
    from the documented convention: Yaw * Pitch * Roll, yaw turning forward
    toward +x, pitch turning it up, roll turning up toward -x."""
    a, b, c = (math.radians(angle) for angle in (yaw, pitch, roll))
    turn_yaw = numpy.array([[math.cos(a), 0, math.sin(a)], [0, 1, 0],
                            [-math.sin(a), 0, math.cos(a)]])
    turn_pitch = numpy.array([[1, 0, 0], [0, math.cos(b), math.sin(b)],
                              [0, -math.sin(b), math.cos(b)]])
    turn_roll = numpy.array([[math.cos(c), -math.sin(c), 0], [math.sin(c), math.cos(c), 0],
                             [0, 0, 1]])
    matrix = numpy.eye(4)
    matrix[:3, :3] = turn_yaw @ turn_pitch @ turn_roll
    matrix[:3, 3] = (x, y, z)
    return matrix


def run_calibration(processes, tmp_path, room_seed, cameras, *extra):
    """Starts a camera per (SN, pose) in one room and calibrates them; the
    finished process and the path of its output. The cameras run on."""
    port = start_mediator(processes)
    for sn, pose in cameras.items():
        start_device(processes, port, sn, POINTS, "--fps", "10", "--room-seed", str(room_seed),
                     "--pose=" + ",".join(str(v) for v in pose))
    out = tmp_path / "room.json"
    calibration = subprocess.run(
        [sys.executable, "-m", "quorlane.calibrate", "--server", f"127.0.0.1:{port}",
         "--cameras", str(len(cameras)), "--frames", "2", "--out", str(out), *extra],
        capture_output=True, text=True, timeout=150, env=os.environ)
    processes.port = port
    return calibration, out


def read_ply(path):
    """The x, y, z of a PLY file of quorlane-render."""
    data = path.read_bytes()
    header, body = data.split(b"end_header\n", 1)
    count = int(re.search(rb"element vertex (\d+)", header).group(1))
    records = numpy.frombuffer(body, dtype=[("xyz", "<f4", 3), ("rgb", "u1", 3)], count=count)
    return records["xyz"].astype(float)


def gaps(points, others):
    """Each point's distance to the nearest of others."""
    import open3d
    clouds = [open3d.geometry.PointCloud(open3d.utility.Vector3dVector(p))
              for p in (points, others)]
    return numpy.asarray(clouds[0].compute_point_cloud_distance(clouds[1]))


def moved(points, matrix):
    return points @ matrix[:3, :3].T + matrix[:3, 3]


def check_room_round_trip(processes, tmp_path, out, truths):
    """quorlane-render's PLY files with the calibrated placements put the
    points that two cameras see of one surface as close together as the
    true poses do, give or take 2 mm."""
    ply = tmp_path / "ply"
    ply.mkdir()
    subprocess.run([program("QUORLANE_RENDER"), "--server", f"127.0.0.1:{processes.port}",
                    "--frames", "3", "--extrinsics", str(out), "--ply", str(ply), "--quiet"],
                   check=True, timeout=60, capture_output=True)
    placements = read_placements(out)
    clouds = {sn: read_ply(ply / f"{sn}.ply") for sn in truths}
    reference = clouds[REFERENCE]
    true_reference = moved(reference, truths[REFERENCE] @ numpy.linalg.inv(placements[REFERENCE]))
    for sn in truths:
        if sn == REFERENCE:
            continue
        found = gaps(clouds[sn], reference)
        shared = found < 0.05
        assert shared.mean() > 0.2, (sn, shared.mean())
        true = gaps(moved(clouds[sn], truths[sn] @ numpy.linalg.inv(placements[sn])),
                    true_reference)
        assert numpy.median(found[shared]) < numpy.median(true[true < 0.05]) + 0.002, sn


def relative_error(placement, truth, reference_placement, reference_truth):
    """Metres and degrees between a camera's found and true placements,
    each relative to the reference camera."""
    found = numpy.linalg.inv(reference_placement) @ placement
    true = numpy.linalg.inv(reference_truth) @ truth
    turn = found[:3, :3].T @ true[:3, :3]
    degrees = math.degrees(math.acos(min(1.0, max(-1.0, (numpy.trace(turn) - 1) / 2))))
    return numpy.linalg.norm(found[:3, 3] - true[:3, 3]), degrees


def placed_as_posed(calibration, out):
    """The placements a calibration wrote, checked against the poses the
    cameras around the room were given: within 2 cm and 1 degree of them,
    relative to the reference."""
    assert calibration.returncode == 0, calibration.stderr
    placements = read_placements(out)
    assert sorted(placements) == sorted(AROUND_THE_ROOM)
    truths = {sn: pose_matrix(*pose) for sn, pose in AROUND_THE_ROOM.items()}
    for sn in ("000000000002", "000000000003"):
        metres, degrees = relative_error(placements[sn], truths[sn], placements[REFERENCE],
                                         truths[REFERENCE])
        assert metres < 0.02 and degrees < 1.0, (sn, metres, degrees, calibration.stdout)
    return placements


def read_placements(path):
    return {sn: numpy.array(rows, dtype=float).reshape(4, 4)
            for sn, rows in json.loads(path.read_text()).items()}


# Neighbours 60 and 120 degrees apart, 3.1 to 5 m; all look down a little.
AROUND_THE_ROOM = {REFERENCE: (0, 0, 0, 0, 0, 0),
                   "000000000002": (2.6, 0.2, 2.4, -60, -10, 0),
                   "000000000003": (-2.35, 0.3, 2.0, 60, -12, 3)}


# Two rooms; the second also places the room frame on the floor, which
# leaves the placements relative to the reference as they were.
@pytest.mark.parametrize("room_seed, extra", [(7, ()), (12, ("--floor",))])
def test_placements_match_the_poses_of_the_cameras(processes, tmp_path, room_seed, extra):
    calibration, out = run_calibration(processes, tmp_path, room_seed, AROUND_THE_ROOM, *extra)
    placements = placed_as_posed(calibration, out)
    for sn in ("000000000002", "000000000003"):
        assert f"{sn}: fitness " in calibration.stdout
    # The reference is the room frame, or, on the floor, that frame lifted
    # by the 1.1 m the room's level floor lies below the reference camera.
    lifted = numpy.eye(4)
    lifted[1, 3] = 1.1 if extra else 0.0
    numpy.testing.assert_allclose(placements[REFERENCE], lifted, atol=0.01)
    truths = {sn: pose_matrix(*pose) for sn, pose in AROUND_THE_ROOM.items()}
    check_room_round_trip(processes, tmp_path, out, truths)


def record_cameras(processes, tmp_path, room_seed, cameras, frames):
    """A recording by quorlane-mediator --record of a camera per (SN, pose)
    in one room sending frames frames each; its path."""
    recording = tmp_path / "room.mcap"
    port = start_mediator(processes, "--record", str(recording))
    devices = [start_device(processes, port, sn, POINTS, "--fps", "10", "--frames", str(frames),
                            "--room-seed", str(room_seed),
                            "--pose=" + ",".join(str(v) for v in pose))
               for sn, pose in cameras.items()]
    for device in devices:
        assert device.wait(timeout=60) == 0
    mediator = processes.running["mediator"]
    mediator.send_signal(signal.SIGINT)
    assert mediator.wait(timeout=30) == 0, processes.err("mediator")
    return recording


def calibrate_recording(recording, out, count):
    return subprocess.run(
        [sys.executable, "-m", "quorlane.calibrate", "--recording", str(recording),
         "--cameras", str(count), "--frames", "2", "--out", str(out)],
        capture_output=True, text=True, timeout=150, env=os.environ)


# The same recovery from a recording of the cameras; the file cut short, with
# a byte of a chunk changed or a record claiming more than a recording holds,
# is refused with the offset and no output.
def test_calibrates_from_a_recording_and_refuses_a_damaged_one(processes, tmp_path):
    recording = record_cameras(processes, tmp_path, 7, AROUND_THE_ROOM, 5)
    out = tmp_path / "room.json"
    calibration = calibrate_recording(recording, out, len(AROUND_THE_ROOM))
    placed_as_posed(calibration, out)
    data = recording.read_bytes()
    changed = bytearray(data)
    changed[len(data) // 2] ^= 0x40
    # The header record's length, right after the magic, claiming 1 GiB.
    huge = data[:9] + (1 << 30).to_bytes(8, "little") + data[17:]
    damaged = {"cut": (data[:len(data) // 2], "a record cut short"),
               "changed": (bytes(changed), "at offset "),
               "huge": (huge, "at offset 8: a record states 1073741824 bytes, more than a "
                        "recording holds (at most 33554432)"),
               "not mcap": (b"PLY\n" + data[4:], "not an MCAP file")}
    for name, (content, message) in damaged.items():
        bad = tmp_path / "bad.mcap"
        bad.write_bytes(content)
        refused = tmp_path / f"{name}.json"
        calibration = calibrate_recording(bad, refused, len(AROUND_THE_ROOM))
        assert calibration.returncode == 1, (name, calibration.stderr)
        assert message in calibration.stderr, (name, calibration.stderr)
        assert not refused.exists(), name


# A rough file refined: the camera it places 7 cm and 3 degrees off comes
# out right, the fixed one exactly as in the file.
def test_refines_a_rough_file_and_keeps_a_fixed_camera(processes, tmp_path):
    rough = {sn: pose_matrix(*pose) for sn, pose in AROUND_THE_ROOM.items()}
    rough["000000000002"] = pose_matrix(2.65, 0.15, 2.45, -57, -10, 0)
    rough["000000000003"][:3, 3] += 0.001
    given = tmp_path / "rough.json"
    given.write_text(json.dumps({sn: m.tolist() for sn, m in rough.items()}))
    calibration, out = run_calibration(processes, tmp_path, 12, AROUND_THE_ROOM,
                                       "--refine", str(given), "--fix", "000000000003")
    assert calibration.returncode == 0, calibration.stderr
    placements = read_placements(out)
    numpy.testing.assert_allclose(placements["000000000003"], rough["000000000003"], atol=1e-9)
    metres, degrees = relative_error(placements["000000000002"],
                                     pose_matrix(*AROUND_THE_ROOM["000000000002"]),
                                     placements[REFERENCE], rough[REFERENCE])
    assert metres < 0.02 and degrees < 1.0, (metres, degrees, calibration.stdout)


# One camera looks back at the wall behind the reference, seeing nothing the
# reference sees; one stands close to the back wall and sees that plane alone.
REFUSED = {REFERENCE: (0, 0, 0, 0, 0, 0),
           "000000000002": (0.3, 0.2, 0.8, 180, -10, 0),
           "000000000003": (0.5, 0.3, 3.3, 0, 0, 0)}


def test_cameras_without_a_sure_placement_are_refused(processes, tmp_path):
    calibration, out = run_calibration(processes, tmp_path, 7, REFUSED)
    assert calibration.returncode == 1, calibration.stderr
    assert not out.exists()
    for sn in ("000000000002", "000000000003"):
        assert f"camera {sn} not placed: " in calibration.stderr, calibration.stderr
    assert f"{out} not written" in calibration.stderr


def corner_surfaces(names):
    """Points 1 cm apart on a floor, a back wall and a side wall meeting in
    a corner 2.5 m ahead, as a camera at the origin sees them."""
    a, b = numpy.meshgrid(numpy.linspace(0, 1, 101), numpy.linspace(0, 1, 101))
    a, b = a.ravel(), b.ravel()
    planes = {"floor": (a - 0.5, numpy.full_like(a, -1.0), 1.5 + b),
              "wall": (a - 0.5, b - 1.0, numpy.full_like(a, 2.5)),
              "side": (numpy.full_like(a, 0.5), b - 1.0, 1.5 + a)}
    return numpy.vstack([numpy.stack(planes[name], axis=1) for name in names])


# One plane leaves three motions free, two planes one (along the line they
# meet in); three planes of a corner pin the placement down.
@pytest.mark.parametrize("names, free", [(("floor",), True), (("floor", "wall"), True),
                                         (("wall", "side"), True),
                                         (("floor", "wall", "side"), False)])
def test_conditioning_finds_the_motions_an_overlap_leaves_free(names, free):
    from quorlane import registration
    settings = registration.Settings()
    points = corner_surfaces(names)
    cloud = registration.Cloud(points, numpy.full_like(points, 0.5), settings)
    result = registration.evaluate(cloud, cloud, numpy.eye(4), settings)
    assert result.fitness > 0.99
    assert (result.conditioning < settings.min_conditioning) == free, result.conditioning


# Eight cameras of one room, as a synthetic camera's SN number: the three
# around the room, two low at the front looking in from either side, two
# at the sides, and one high behind the reference looking down at the
# floor, which shares little but floor with the others.
EIGHT_CAMERAS = {1: (0, 0, 0, 0, 0, 0), 2: (2.6, 0.2, 2.4, -60, -10, 0),
                 3: (-2.35, 0.3, 2.0, 60, -12, 3), 4: (1.0, 0.5, -1.2, -25, -15, 0),
                 5: (-1.0, 0.5, -1.2, 25, -15, 0), 6: (2.5, 0.3, 0.3, -40, -12, 0),
                 7: (-2.5, 0.3, 0.3, 40, -12, 0), 8: (0, 0.8, -1.3, 0, -25, 0)}


def scene_frames(cameras, indices):
    """The frames a camera per SN number of EIGHT_CAMERAS sends in room 7
    at indices, by SN, as the calibration gathers them."""
    frames = {}
    for number in cameras:
        scenes = [SceneFrame(number, index, POINTS, 7, ",".join(map(str, EIGHT_CAMERAS[number])))
                  for index in indices]
        frames[f"{number:012d}"] = [(scene.points, scene.colors) for scene in scenes]
    return frames


def calibration_of(frames):
    from quorlane import calibrate, registration
    settings = registration.Settings(coarse_voxel=0.06, fine_voxel=0.015)
    return calibrate.Calibration(frames, settings, registration)


# At their true poses no two of the eight cameras see a point of the other
# in front of their own surfaces, floor, walls, boxes and figure alike.
def test_true_placements_pass_the_view_check():
    from quorlane import registration
    calibration = calibration_of(scene_frames(EIGHT_CAMERAS, [10]))
    truths = {f"{n:012d}": pose_matrix(*pose) for n, pose in EIGHT_CAMERAS.items()}
    limit = calibration.settings.max_seen_through
    for source, target in ((s, t) for s in truths for t in truths if s != t):
        relative = numpy.linalg.inv(truths[target]) @ truths[source]
        share = registration.seen_through(calibration.clouds[source][0],
                                          calibration.clouds[target][0], relative)
        assert share < limit / 2, (source, target, share)


# Frames on which the global step and the refinement put a camera metres
# off, yet with a fitness, colour gap, conditioning and frames' agreement
# that pass: camera 8 slid 1.65 m along the floor against camera 6 (on
# every run seen), and camera 5 3.1 m and 45-53 degrees off against the
# reference (on most runs: RANSAC on several threads varies, and on some
# runs its fit is too small). The cameras placed already (at their true
# poses) see through such a placement, so the camera is refused, or placed
# right against another; never placed wrong.
@pytest.mark.parametrize("indices, placed, camera",
                         [((10, 11), (1, 6), 8), ((50, 51, 52), (1,), 5)])
def test_a_placement_that_contradicts_placed_cameras_is_refused(indices, placed, camera):
    from quorlane import calibrate
    calibration = calibration_of(scene_frames(placed + (camera,), indices))
    initial = {f"{n:012d}": pose_matrix(*EIGHT_CAMERAS[n]) for n in placed}
    sn = f"{camera:012d}"
    placements, _, refusals = calibrate.place_all(calibration, REFERENCE, initial,
                                                  set(initial) - {REFERENCE})
    if sn in placements:
        metres, degrees = relative_error(placements[sn], pose_matrix(*EIGHT_CAMERAS[camera]),
                                         placements[REFERENCE], initial[REFERENCE])
        assert metres < 0.02 and degrees < 1.0, (metres, degrees)
    else:
        assert len(refusals[sn]) == len(placed), refusals
