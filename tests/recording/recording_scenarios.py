"""Recordings end to end: the real programs on loopback record, replay and
mend MCAP files, and @mcap/core, the format's reference reader, reads them.

Each scenario is run by CTest:
    recording_scenarios.py --mediator M --device D --record R --frames F
                           --sample S --node NODE --modules NODE_MODULES SCENARIO
"""
import hashlib
import json
import os
import re
import resource
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import driver  # noqa: E402
from driver import (  # noqa: E402
    Failure, check, listening_port, mediator_command, run_chosen_scenario, scenario_parser, wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
SNS = ("000000000001", "000000000002")
RECORD_SECONDS = 3
MIN_FRAMES = 10  # of each camera (a loaded sanitizer build makes 3 to 10 a second)
POINTS = 5000  # small frames keep the scenarios light (and the replay on time)
# The mediator's recorder looks for new frames every millisecond; at 15 fps
# it keeps every frame unless a loaded machine holds it back 66 ms.
FPS = 15
# Replayed frames keep their recorded spacing. The replay sends each frame
# at its recorded offset from the first, so each frame is measured against
# that schedule: its offset in the replayed-to mediator's recording less its
# offset in the original, less the median of those differences (the replay's
# start). A late frame then counts once, not again as an early next one. The
# median frame is within MEDIAN_SCHEDULE_MS and nine in ten are within
# MOST_SCHEDULE_MS, half a frame interval, of the schedule (the receive times
# in both recordings jitter on a loaded machine; a replay that ignored the
# spacing would drift by a frame interval, 66 ms or more, per frame).
MEDIAN_SCHEDULE_MS = 5
MOST_SCHEDULE_MS = 1000 / FPS / 2
# Two cameras at the rate of real ones, and faster, each sending KEEP_FRAMES
# frames, for quorlane-record at its defaults to keep at least KEEP_SHARE of.
# A frame sent the moment before its camera disconnects may be gone with it;
# 1 % of the two cameras' frames leaves room for each camera's last one.
KEEP_FPS = (30, 45)
KEEP_FRAMES = 120
KEEP_SHARE = 0.99
# A disk that fills up is a file size limit on the recording process: a few
# chunks of the two cameras' frames fit.
FULL_DISK_BYTES = 4 << 20

class Session(driver.Session):
    def __init__(self, programs):
        super().__init__("quorlane-recording-test-")
        self.programs = programs

    def start(self, name, argv, file_limit=None):
        """The program; with file_limit, no file it writes grows past that
        many bytes (a write past it fails as on a full disk)."""
        def limit_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
        return super().start(name, argv, preexec_fn=limit_files if file_limit else None)

    def mediator(self, name, *extra, file_limit=None):
        process = self.start(name, mediator_command(self.programs.mediator, "--quiet", *extra),
                             file_limit)
        return listening_port(lambda: self.err(name), process)

    def devices(self, port):
        """The two cameras at FPS, running until stopped."""
        for sn in SNS:
            self.start(sn, [self.programs.device, "--server", f"127.0.0.1:{port}", "--sn", sn,
                            "--quiet", "--points", str(POINTS), "--fps", str(FPS)])

    # ---- Reading recordings ----------------------------------------------------

    def frames(self, path, *extra):
        """Our reader's frames: (sn_hex, index, log_time, size, crc, crc_body_param_0)."""
        result = subprocess.run([self.programs.frames, path, *extra], capture_output=True,
                                text=True, timeout=60)
        check(result.returncode == 0, f"our reader failed on {path}: {result.stderr.strip()}")
        frames, cut = [], None
        for line in result.stdout.splitlines():
            fields = line.split()
            if fields[0] == "frame":
                frames.append((fields[1], *map(int, fields[2:])))
            else:
                cut = fields[1] == "1"
        return frames, cut

    def mcap_core(self, path, mode, first_out=None):
        argv = [self.programs.node, os.path.join(HERE, "mcap_core_read.cjs"),
                self.programs.modules, path, mode] + ([first_out] if first_out else [])
        result = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        check(result.returncode == 0, f"@mcap/core failed on {path}: {result.stderr.strip()}")
        return json.loads(result.stdout)

    def record_for_a_while(self, port, out, mediator=None, *extra):
        """The cameras for RECORD_SECONDS, recorded by quorlane-record (with
        the extra options), and by the mediator when it records, until it
        holds 3 x MIN_FRAMES frames."""
        self.start("record", [self.programs.record, "--server", f"127.0.0.1:{port}",
                              "--out", out, "--quiet", *extra])
        wait_for(lambda: "recording from" in self.err("record"), "quorlane-record's connection")
        self.devices(port)
        time.sleep(RECORD_SECONDS)
        if mediator:
            wait_for(lambda: any(int(n) >= 3 * MIN_FRAMES for n in
                                 re.findall(r"recorded (\d+) frames", self.err(mediator))),
                     "the mediator's recorded frames")
        check(self.stop("record") == 0, "quorlane-record failed")


def by_sn(frames):
    cameras = {}
    for frame in frames:
        cameras.setdefault(frame[0], []).append(frame)
    return cameras


def hex_sn(sn):
    return sn.encode().hex()


def record_session(s):
    """A mediator recording two cameras, and quorlane-record beside it; the
    mediator's recording stops while the cameras still send, so that it
    holds every frame that came while it ran."""
    extrinsics = s.path("extrinsics.json")
    with open(extrinsics, "w") as out:
        out.write('{"%s": [1,0,0,0, 0,1,0,0, 0,0,1,2.5, 0,0,0,1]}' % SNS[0])
    port = s.mediator("mediator_a", "--record", s.path("a.mcap"), "--extrinsics", extrinsics)
    s.record_for_a_while(port, s.path("b.mcap"), "mediator_a")
    check(s.stop("mediator_a") == 0, "the recording mediator failed")
    for sn in SNS:
        s.stop(sn)
    check(", 0 missed" in s.err("mediator_a"),
          "the mediator missed frames: " + s.err("mediator_a")[-300:])
    frames, cut = s.frames(s.path("a.mcap"))
    check(not cut, "the mediator's recording is not complete")
    info = subprocess.run([s.programs.record, "--info", s.path("a.mcap")], capture_output=True,
                          text=True, timeout=60).stdout
    check("2 cameras" in info and f"extrinsics = {os.path.getsize(extrinsics)} bytes" in info,
          "--info: " + info)
    cameras = by_sn(frames)
    check(sorted(cameras) == sorted(hex_sn(sn) for sn in SNS), f"cameras {sorted(cameras)}")
    for sn, camera in cameras.items():
        check(len(camera) >= MIN_FRAMES, f"{sn}: {len(camera)} frames recorded")
        first = camera[0][1]
        check([f[1] for f in camera] == list(range(first, first + len(camera))),
              f"{sn}: a frame index is missing or out of order")
    return frames


def round_trip(s):
    """Record, replay with --all into a fresh mediator recording again: every
    frame comes back bit for bit, spaced as recorded."""
    recorded = by_sn(record_session(s))
    check_replay(s, recorded, "a.mcap", "mediator_c", "c.mcap")
    # quorlane-record wrote frames it fetched: each is the device's frame,
    # but for bodyParam, which a fetch does not carry.
    fetched = s.frames(s.path("b.mcap"))[0]
    check(len(fetched) >= MIN_FRAMES, f"quorlane-record wrote only {len(fetched)} frames")
    original = {(f[0], f[1]): f[5] for f in recorded_frames(recorded)}
    for frame in fetched:
        check(original.get((frame[0], frame[1])) == frame[4],
              f"quorlane-record's frame {frame[1]} of {frame[0]} differs from the device's")
    check(len({(f[0], f[1]) for f in fetched}) == len(fetched), "quorlane-record wrote a frame twice")


def check_replay(s, recorded, source, mediator, target, *options):
    """source replayed with --all into a fresh mediator recording to target
    (with options) gives recorded's frames back bit for bit, spaced as
    recorded."""
    port = s.mediator(mediator, "--record", s.path(target), *options)
    s.start("replay", [s.programs.device, "--server", f"127.0.0.1:{port}", "--replay",
                       s.path(source), "--all", "--quiet"])
    check(s.finish("replay") == 0, "the replay failed")
    time.sleep(0.3)
    check(s.stop(mediator) == 0, "the replayed-to mediator failed")
    replayed = by_sn(s.frames(s.path(target))[0])
    check(sorted(replayed) == sorted(recorded), f"replayed cameras {sorted(replayed)}")
    for sn, frames in recorded.items():
        again = replayed[sn]
        check([(f[1], f[3], f[4]) for f in again] == [(f[1], f[3], f[4]) for f in frames],
              f"{sn}: the replayed frames differ from the recording")
        check_schedule(sn, frames, again)


def check_schedule(sn, recorded, replayed):
    """Each replayed frame's distance from its recorded offset (see
    MEDIAN_SCHEDULE_MS): the median and the 90th percentile bounded."""
    differences = [(again[2] - replayed[0][2]) - (frame[2] - recorded[0][2])
                   for frame, again in zip(recorded, replayed)]
    start = sorted(differences)[len(differences) // 2]
    errors = sorted(abs(d - start) / 1e6 for d in differences)
    median, most = errors[len(errors) // 2], errors[len(errors) * 9 // 10]
    print(f"{sn}: off the schedule by {median:.2f} ms (median), {most:.2f} ms (90th "
          f"percentile), {errors[-1]:.2f} ms at most")
    check(median <= MEDIAN_SCHEDULE_MS, f"{sn}: the replay is off the recorded schedule by "
          f"{median:.1f} ms in the median")
    check(most <= MOST_SCHEDULE_MS, f"{sn}: a tenth of the replayed frames are off the "
          f"recorded schedule by {most:.1f} ms or more")


def recorded_frames(cameras):
    return [frame for frames in cameras.values() for frame in frames]


def reference_reader(s):
    """@mcap/core opens both recordings through their index and finds every
    message, byte for byte what our reader finds."""
    record_session(s)
    for name in ("a.mcap", "b.mcap"):
        ours, _ = s.frames(s.path(name), "--write", "0", s.path(name + ".ours"))
        theirs = s.mcap_core(s.path(name), "indexed", s.path(name + ".theirs"))
        topics = sorted(c["topic"] for c in theirs["channels"])
        check(topics == sorted("/quorlane/" + sn for sn in SNS), f"{name}: topics {topics}")
        for channel in theirs["channels"]:
            check(channel["message_encoding"] == "quorlane.point_frame", f"{name}: {channel}")
        cameras = by_sn(ours)
        counts = {"/quorlane/" + bytes.fromhex(sn).decode(): len(f) for sn, f in cameras.items()}
        check(theirs["counts"] == counts, f"{name}: counts {theirs['counts']}, ours {counts}")
        check(theirs["message_count"] == len(ours), f"{name}: message count")
        check([(m["sn_hex"], m["sequence"], int(m["log_time"]), m["size"], m["crc"])
               for m in theirs["messages"]] == [f[:5] for f in ours],
              f"{name}: @mcap/core's messages differ from ours")
        with open(s.path(name + ".ours"), "rb") as a, open(s.path(name + ".theirs"), "rb") as b:
            check(a.read() == b.read(), f"{name}: the first message's bytes differ")
    export_ply(s, by_sn(s.frames(s.path("a.mcap"))[0])[hex_sn(SNS[0])])


def keeps_every_frame(s):
    """quorlane-record at its defaults against two cameras keeps the frames
    they sent, each once in index order, at the 30 fps of the cameras in use
    and at a rate above that; its final line's missed count is the indices
    the file lacks between a camera's first and last."""
    for fps in KEEP_FPS:
        port = s.mediator(f"mediator_{fps}")
        name, out = f"record_{fps}", s.path(f"keep_{fps}.mcap")
        s.start(name, [s.programs.record, "--server", f"127.0.0.1:{port}", "--out", out, "--quiet"])
        wait_for(lambda: "recording from" in s.err(name), "quorlane-record's connection")
        cameras = [f"{sn}_{fps}" for sn in SNS]
        for sn, camera in zip(SNS, cameras):
            s.start(camera, [s.programs.device, "--server", f"127.0.0.1:{port}", "--sn", sn,
                             "--quiet", "--points", str(POINTS), "--fps", str(fps), "--frames",
                             str(KEEP_FRAMES)])
        for camera in cameras:
            check(s.finish(camera) == 0, f"camera {camera} failed")
        time.sleep(0.3)
        check(s.stop(name) == 0, f"{name} failed")
        sent = sum(int(re.search(r"summary: .* frames=(\d+)", s.err(c))[1]) for c in cameras)
        check_kept(s.err(name), s.frames(out)[0], sent, f"at {fps} fps")


def check_kept(said, frames, sent, case):
    """quorlane-record's final line and file against the frames sent."""
    lacking = 0
    for sn, camera in by_sn(frames).items():
        indices = [f[1] for f in camera]
        check(indices == sorted(set(indices)), f"{case}: {sn}: a frame twice or out of order")
        lacking += indices[-1] - indices[0] + 1 - len(indices)
    print(f"{case}: kept {len(frames)} of {sent} frames sent, {lacking} lacking between kept ones")
    check(len(frames) >= KEEP_SHARE * sent, f"{case}: kept {len(frames)} of {sent} frames")
    line = re.search(r"recorded (\d+) frames into [^,]*, (\d+) lost, (\d+) missed", said)
    check(line, f"{case}: quorlane-record's final line: " + said[-300:])
    check((int(line[1]), int(line[2])) == (len(frames), 0),
          f"{case}: quorlane-record said {line[0]}; the file holds {len(frames)} frames")
    check(int(line[3]) == lacking, f"{case}: {line[3]} missed said; the file lacks {lacking}")


def padded_names(s):
    """--export names sort in frame order: frame 9 comes before frame 10."""
    path, _ = sample(s, "eleven.mcap", 1, 1, 11, 160)
    out = s.path("ply")
    result = run([s.programs.record, "--export", path, "--ply", out])
    check(result.returncode == 0, f"--export: {result.stderr}")
    want = [f"{SAMPLE_SN}-{index:010d}.ply" for index in range(11)]
    check(sorted(os.listdir(out)) == want, f"--export wrote {sorted(os.listdir(out))}")


def export_ply(s, camera):
    """--export writes every K-th frame of the camera asked for, as PLY of
    all its points."""
    out = s.path("ply")
    result = subprocess.run([s.programs.record, "--export", s.path("a.mcap"), "--ply", out,
                             "--sn", SNS[0], "--every", "4"], capture_output=True, text=True,
                            timeout=60)
    check(result.returncode == 0, f"--export: {result.stderr}")
    want = sorted(f"{SNS[0]}-{f[1]:010d}.ply" for f in camera[::4])
    check(sorted(os.listdir(out)) == want, f"--export wrote {sorted(os.listdir(out))[:5]}...")
    with open(os.path.join(out, want[0]), "rb") as ply:
        head = ply.read(400)
    check(f"element vertex {POINTS}\n".encode() in head, "an exported PLY lacks the frame's points")


def killed_recorder(s):
    """quorlane-record killed with SIGKILL: its whole chunks read, by
    @mcap/core from the start and by us; --recover makes the file whole."""
    only = s.path("only.mcap")
    port = s.mediator("mediator_a", "--record", only, "--record-sn", SNS[1])
    cut = s.path("killed.mcap")
    s.start("record", [s.programs.record, "--server", f"127.0.0.1:{port}", "--out", cut, "--quiet"])
    s.devices(port)
    time.sleep(2.5)
    s.processes["record"].kill()
    s.processes["record"].wait()
    ours, was_cut = s.frames(cut, "--stop-at-cut")
    check(was_cut, "the killed recording reads as complete")
    check(len(ours) > 0, "no whole chunk in the killed recording")
    theirs = s.mcap_core(cut, "stream")
    check(not theirs["done"], "@mcap/core found the end of a cut file")
    check([(m["sn_hex"], m["sequence"], m["crc"]) for m in theirs["messages"]]
          == [(f[0], f[1], f[4]) for f in ours],
          f"@mcap/core read {len(theirs['messages'])} messages of the cut file, we {len(ours)}")
    info = subprocess.run([s.programs.record, "--info", cut], capture_output=True, text=True,
                          timeout=60)
    check("cut short" in info.stdout, "--info does not say the file is cut short")
    mended = subprocess.run([s.programs.record, "--recover", cut], capture_output=True, text=True,
                            timeout=60)
    check(mended.returncode == 0 and "mended" in mended.stderr, f"--recover: {mended.stderr}")
    indexed = s.mcap_core(s.path("killed.recovered.mcap"), "indexed")
    check(indexed["message_count"] == len(ours), "the mended file lost or gained frames")
    check([(m["sn_hex"], m["sequence"], m["crc"]) for m in indexed["messages"]]
          == [(f[0], f[1], f[4]) for f in ours], "the mended file's frames differ")
    # --record-sn: the mediator recorded the one camera asked for.
    check(s.stop("mediator_a") == 0, "the mediator failed")
    check(set(by_sn(s.frames(only)[0])) == {hex_sn(SNS[1])}, "--record-sn recorded other cameras")


def bad_outputs(s):
    """An unwritable recording fails at start with its path, exit code 1."""
    missing = s.path("no-such-dir/x.mcap")
    for name, argv in (("mediator", mediator_command(s.programs.mediator, "--quiet", "--record",
                                                      missing)),
                       ("record", [s.programs.record, "--server", "127.0.0.1:9", "--out", missing,
                                   "--quiet"])):
        s.start(name, argv)
        check(s.finish(name, 20) == 1, f"{name} did not exit 1 for an unwritable recording")
        check("cannot write " + missing in s.err(name), f"{name} did not name the path")
    truncated = s.path("not.mcap")
    with open(truncated, "wb") as out:
        out.write(b"\x89MCAP0\r\n\x01\xff")
    replay = subprocess.run([s.programs.device, "--server", "127.0.0.1:9", "--replay", truncated,
                             "--all", "--quiet"], capture_output=True, text=True, timeout=30)
    check(replay.returncode == 1 and "cut short" in replay.stderr,
          f"--replay of a broken file: {replay.returncode} {replay.stderr}")


def full_disk(s):
    """The disk fills up under the mediator's recorder and quorlane-record:
    each says it recorded the frames the file holds, no more, and counts the
    frames it took but could not write as lost."""
    port = s.mediator("mediator_a", "--record", s.path("a.mcap"), file_limit=FULL_DISK_BYTES)
    s.start("record", [s.programs.record, "--server", f"127.0.0.1:{port}", "--out",
                       s.path("b.mcap"), "--quiet"], FULL_DISK_BYTES)
    wait_for(lambda: "recording from" in s.err("record"), "quorlane-record's connection")
    s.devices(port)
    wait_for(lambda: "recording stopped" in s.err("mediator_a"), "the mediator's disk to fill")
    check(s.finish("record") == 1, "quorlane-record did not fail on the full disk")
    s.stop("mediator_a")
    for name, path in (("mediator_a", s.path("a.mcap")), ("record", s.path("b.mcap"))):
        check("File too large" in s.err(name), f"{name} did not give the reason")
        said = re.search(r"recorded (\d+) frames into [^,]*(?:, (\d+) lost)?", s.err(name))
        check(said, f"{name} did not say what it recorded")
        frames, cut = s.frames(path, "--stop-at-cut")
        check(cut and frames, f"{name}'s recording is not a cut file with whole chunks")
        check(int(said[1]) == len(frames),
              f"{name} said it recorded {said[1]} frames; the file holds {len(frames)}")
        check(said[2] and int(said[2]) > 0, f"{name} counted no frame of the failed chunk as lost")


def run_bounded(argv, deadline=30):
    """The program's result; a Failure when it runs past the deadline."""
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=deadline)
    except subprocess.TimeoutExpired:
        raise Failure(f"{os.path.basename(argv[0])} {' '.join(argv[1:4])} ran past {deadline} s")


def file_caps(s):
    """What a recording makes the programs do is capped: --replay --all
    refuses a file of more cameras than --max-cameras (64 by default), and
    --export stops at --max-files PLY files (10000 by default), each saying
    which option to change."""
    def made(name, cameras, frames):
        return sample(s, name, cameras, 1, cameras * frames, ONE_POINT_FRAME)[0]

    port = s.mediator("mediator_a")
    many, three = made("65-cameras.mcap", 65, 1), made("3-cameras.mcap", 3, 1)
    for path, extra, cameras, cap in ((many, (), 65, 64), (three, ("--max-cameras", "2"), 3, 2),
                                      (three, ("--max-cameras", "3"), 3, None)):
        result = run_bounded([s.programs.device, "--server", f"127.0.0.1:{port}", "--replay",
                              path, "--all", "--quiet", *extra])
        if cap is None:
            check(result.returncode == 0 and result.stderr.count("replayed 1 frames of") == 3,
                  f"--replay --all {extra} of {cameras} cameras: {result.stderr[-300:]}")
        else:
            check(result.returncode == 1 and f"holds {cameras} cameras" in result.stderr
                  and f"--max-cameras {cap}" in result.stderr
                  and "replaying" not in result.stderr,
                  f"--replay --all {extra} of {cameras} cameras: {result.stderr[-300:]}")

    twelve, big = made("12-frames.mcap", 1, 12), made("10001-frames.mcap", 1, 10001)
    for n, (path, extra, written, beyond, cap) in enumerate((
            (twelve, ("--max-files", "5"), 5, 7, 5),
            (twelve, ("--every", "3", "--max-files", "4"), 4, 0, 4),
            (big, (), 10000, 1, 10000))):
        out = s.path(f"ply-{n}")
        result = run_bounded([s.programs.record, "--export", path, "--ply", out, *extra], 120)
        files = len(os.listdir(out))
        check(files == written and result.returncode == (1 if beyond else 0),
              f"--export {extra}: {files} files, exit {result.returncode}: {result.stderr[-300:]}")
        if beyond:
            check(f"stopped at --max-files {cap}: {beyond} more frames not exported"
                  in result.stderr, f"--export {extra}: {result.stderr[-300:]}")


# ---- Damaged files: recordings of a known layout, then a byte changed --------

CHUNK, MESSAGE_INDEX, DATA_END = 0x06, 0x07, 0x0F
SAMPLE_SN = "SAMPLE100000"
# What a program that reads a damaged file may take: far below what the
# damaged files claim, far above what a reader needs.
MEMORY_LIMIT = 512 << 20
# A point frame of one body point: its head, the body run's head, 9 bytes.
ONE_POINT_FRAME = 25


def sample(s, name, cameras, chunks, per_chunk, frame_bytes, kind="pattern"):
    """A recording written by our writer: per_chunk frames to a chunk."""
    path = s.path(name)
    result = subprocess.run([s.programs.sample, path, str(cameras), str(chunks), str(per_chunk),
                             str(frame_bytes), kind], capture_output=True, text=True, timeout=60)
    check(result.returncode == 0, f"recording_sample: {result.stderr}")
    with open(path, "rb") as f:
        return path, bytearray(f.read())


def top_records(data):
    """(offset, opcode, length) of each record of a whole file's data section."""
    at, found = 8, []
    while at + 9 <= len(data):
        opcode, length = data[at], int.from_bytes(data[at + 1:at + 9], "little")
        found.append((at, opcode, length))
        if opcode == DATA_END:
            break
        at += 9 + length
    return found


def chunk_offsets(data):
    return [at for at, opcode, _ in top_records(data) if opcode == CHUNK]


def set_u64(data, at, value):
    data[at:at + 8] = value.to_bytes(8, "little")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run(argv, **options):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60, **options)


def memory_bounded(program):
    """Options that hold the program to MEMORY_LIMIT: its address space, or,
    when it is built with AddressSanitizer (which reserves far more address
    space than it uses), the largest allocation its allocator makes."""
    with open(program, "rb") as binary:
        sanitized = b"__asan_init" in binary.read()
    env = dict(os.environ)
    if sanitized:
        options = [o for o in env.get("ASAN_OPTIONS", "").split(":") if o]
        env["ASAN_OPTIONS"] = ":".join(options + [f"max_allocation_size_mb={MEMORY_LIMIT >> 20}"])
        return {"env": env}
    limit = (MEMORY_LIMIT, MEMORY_LIMIT)
    return {"env": env, "preexec_fn": lambda: resource.setrlimit(resource.RLIMIT_AS, limit)}


def damaged_chunks(s):
    """One damaged chunk costs that chunk only: --recover writes every other
    chunk, those after it included, into a new file, says how many frames it
    kept and skipped, and leaves the recording as it was."""
    per_chunk, chunks = 4, 6
    original, data = sample(s, "sample.mcap", 2, chunks, per_chunk, 20000)
    frames, _ = s.frames(original)
    check(len(frames) == per_chunk * chunks, f"the sample holds {len(frames)} frames")
    at = chunk_offsets(data)

    def length_plus(chunk, change):
        damaged = bytearray(data)
        set_u64(damaged, at[chunk] + 1, int.from_bytes(data[at[chunk] + 1:at[chunk] + 9],
                                                       "little") + change)
        return damaged

    def flipped(offset):
        damaged = bytearray(data)
        damaged[offset] ^= 0x55
        return damaged

    cases = (  # name, the damaged file, the chunk lost (None: none)
        ("the first chunk's length one more", length_plus(0, 1), None),
        ("the first chunk's length past the end", flipped(at[0] + 8), 0),
        ("a middle chunk's data", flipped(at[2] + 300), 2),
    )
    for name, damaged, lost in cases:
        path = s.path("damaged.mcap")
        mended = s.path("damaged.recovered.mcap")
        if os.path.exists(mended):
            os.remove(mended)
        write(path, damaged)
        before = digest(path)
        result = run([s.programs.record, "--recover", path])
        want = [f for i, f in enumerate(frames) if lost is None or i // per_chunk != lost]
        skipped = len(frames) - len(want)
        check(result.returncode == 0, f"{name}: --recover failed: {result.stderr}")
        check(f"mended into {mended}: {len(want)} frames kept, {skipped} skipped" in result.stderr,
              f"{name}: --recover said {result.stderr}")
        check(f"{path} is left as it was" in result.stderr, f"{name}: {result.stderr}")
        check(digest(path) == before, f"{name}: --recover changed the recording")
        check(s.frames(mended)[0] == want, f"{name}: the mended file's frames differ")
        theirs = s.mcap_core(mended, "indexed")
        check(theirs["message_count"] == len(want), f"{name}: @mcap/core counts "
              f"{theirs['message_count']} frames in the mended file")

    # A second --recover writes over nothing; --out names another file.
    again = run([s.programs.record, "--recover", path])
    check(again.returncode == 1 and "a file is there already" in again.stderr,
          f"a second --recover: {again.returncode} {again.stderr}")
    check(s.frames(mended)[0] == want, "a second --recover changed the mended file")
    elsewhere = s.path("elsewhere.mcap")
    result = run([s.programs.record, "--recover", path, "--out", elsewhere])
    check(result.returncode == 0 and s.frames(elsewhere)[0] == want, f"--out: {result.stderr}")


def absurd_sizes(s):
    """A chunk that states more records than any chunk holds is refused by
    every program that reads it, with what it claims, before anything is
    allocated for the claim: the programs run held to MEMORY_LIMIT."""
    original, data = sample(s, "big.mcap", 1, 1, 2, 2_200_000, "noise")
    chunk = chunk_offsets(data)[0]
    # Chunk content: start and end times, the uncompressed size, the CRC,
    # the compression ("lz4"), then the compressed size.
    size_at, compressed_at = chunk + 9 + 16, chunk + 9 + 35
    compressed = int.from_bytes(data[compressed_at:compressed_at + 8], "little")
    for name, claim in (("1 GiB", 1 << 30), ("255 times its size", 255 * compressed)):
        damaged = bytearray(data)
        set_u64(damaged, size_at, claim)
        path = s.path("absurd.mcap")
        write(path, damaged)
        said = f"a chunk states {claim} bytes, more than a recording holds"
        for argv, status in (([s.programs.record, "--info", path], 1),
                             ([s.programs.record, "--export", path, "--ply", s.path("ply")], 1),
                             ([s.programs.device, "--server", "127.0.0.1:9", "--replay", path,
                               "--sn", SAMPLE_SN], 1),
                             ([s.programs.record, "--recover", path], 0)):
            program = os.path.basename(argv[0]) + " " + argv[1]
            result = run(argv, **memory_bounded(argv[0]))
            check(result.returncode == status and said in result.stderr,
                  f"{name}: {program} exited {result.returncode}: {result.stderr.strip()}")
        check("0 frames kept, 2 skipped" in result.stderr, f"{name}: --recover: {result.stderr}")
        os.remove(s.path("absurd.recovered.mcap"))


def damaged_ends(s):
    """A file whose frames are whole but whose end is not (no footer, a byte
    of the summary or the footer changed) is damaged, not complete: --info
    says so, --replay refuses it, and --recover makes it whole."""
    original, data = sample(s, "ends.mcap", 2, 3, 4, 5000)
    frames, _ = s.frames(original)
    footer = len(data) - 8 - 29
    summary = int.from_bytes(data[footer + 9:footer + 17], "little")

    def flipped(offset):
        damaged = bytearray(data)
        damaged[offset] ^= 0x10
        return damaged

    cases = (("no footer", data[:footer], "does not end with an MCAP footer"),
             ("a summary byte", flipped(summary + 60), "summary section's CRC"),
             ("the footer's CRC", flipped(footer + 26), "summary section's CRC"))
    for name, damaged, fault in cases:
        path = s.path("damaged.mcap")
        write(path, damaged)
        info = run([s.programs.record, "--info", path])
        check(info.returncode == 0 and "damaged past its frames" in info.stdout and fault in
              info.stdout and f"{len(frames)} frames" in info.stdout,
              f"{name}: --info said {info.stdout.splitlines()[:1]} {info.stderr}")
        replay = run([s.programs.device, "--server", "127.0.0.1:9", "--replay", path, "--sn",
                      SAMPLE_SN])
        check(replay.returncode == 1 and fault in replay.stderr and "--recover" in replay.stderr,
              f"{name}: --replay: {replay.returncode} {replay.stderr}")
        mended = s.path("damaged.recovered.mcap")
        result = run([s.programs.record, "--recover", path])
        check(result.returncode == 0 and f"{len(frames)} frames kept, 0 skipped" in result.stderr,
              f"{name}: --recover: {result.stderr}")
        check(s.frames(mended)[0] == frames, f"{name}: the mended file's frames differ")
        check(s.mcap_core(mended, "indexed")["message_count"] == len(frames),
              f"{name}: @mcap/core reads the mended file otherwise")
        os.remove(mended)


SCENARIOS = {f.__name__: f for f in (round_trip, reference_reader, killed_recorder, bad_outputs,
                                     full_disk, file_caps, damaged_chunks, absurd_sizes,
                                     damaged_ends, keeps_every_frame, padded_names)}


# The programs and files every recording scenario is given.
OPTIONS = ("mediator", "device", "record", "frames", "sample", "node", "modules")


def main():
    parser = scenario_parser(SCENARIOS, __doc__, OPTIONS)
    return run_chosen_scenario(SCENARIOS, Session, parser)


if __name__ == "__main__":
    sys.exit(main())
