"""quorlane-calibrate: places every camera of a mediator in one room frame by
registering the clouds they share, and writes the extrinsics JSON that
quorlane-render, quorlane-view and quorlane-record read.

    python3 -m quorlane.calibrate --server 127.0.0.1:5000 --out room.json
    python3 -m quorlane.calibrate --recording session.mcap --out room.json

The reference camera (the lowest SN unless --reference says otherwise) is
the room's frame. Each other camera is registered to a placed camera that it
overlaps (the reference first): FPFH features matched by RANSAC, needing no
initial guess, then point-to-plane ICP, on each of several frames; the
frames' results must agree and are averaged, and the placement must not put
points where a camera placed already sees past them. A camera whose overlap
is too small, or whose overlap leaves its placement ambiguous, is refused:
exit status 1 and no file written. Needs Open3D (Debian's python3-open3d).
"""
import argparse
import json
import sys
import time

import numpy

from .errors import Error
from .point_frame import decode_point_frame
from .render import Render

_PROGRAM = "quorlane-calibrate"


class Refusal(Exception):
    """A camera that cannot be placed, with the reason."""


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python3 -m quorlane.calibrate",
        description="Places the cameras of a mediator in one room frame by registering their "
        "overlapping clouds; writes the extrinsics JSON. Exit status: 0 success, 1 a camera "
        "refused or a failure, 2 usage error.")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--server", metavar="HOST:PORT", help="the mediator")
    source.add_argument("--recording", metavar="FILE.mcap",
                        help="a recording of quorlane-mediator --record or quorlane-record "
                        "instead of a mediator")
    parser.add_argument("--out", required=True, metavar="FILE", help="the extrinsics JSON to write")
    parser.add_argument("--reference", metavar="SN",
                        help="the camera whose frame is the room's (default: the lowest SN)")
    parser.add_argument("--cameras", type=int, default=2, metavar="N",
                        help="wait for at least N cameras online, or want as many in the "
                        "recording (default 2)")
    parser.add_argument("--frames", type=int, default=3, metavar="N",
                        help="register on N frames of each camera and average (default 3); the "
                        "global step runs on each and the best fit wins")
    parser.add_argument("--refine", metavar="FILE",
                        help="start from the placements in this extrinsics file instead of the "
                        "global step, and refine them")
    parser.add_argument("--fix", action="append", default=[], metavar="SN",
                        help="with --refine: keep this camera's placement as in the file "
                        "(repeatable)")
    parser.add_argument("--floor", action="store_true",
                        help="place the room frame on the floor: the largest plane facing the "
                        "reference's up becomes y = 0, its normal +y")
    parser.add_argument("--voxel", type=float, default=0.015, metavar="M",
                        help="the refinement's grid in metres (default 0.015); the global step "
                        "uses 4 times it")
    parser.add_argument("--min-fitness", type=float, default=0.25, metavar="F",
                        help="refuse a camera with a smaller share of points on its neighbour "
                        "(default 0.25)")
    parser.add_argument("--timeout", type=float, default=20.0, metavar="S",
                        help="give up gathering frames after S seconds (default 20)")
    args = parser.parse_args(argv)
    if args.server:
        host, _, port = args.server.rpartition(":")
        if not host or not port.isdigit() or not 0 < int(port) < 65536:
            parser.error("--server wants HOST:PORT")
        args.host, args.port = host, int(port)
    if args.fix and not args.refine:
        parser.error("--fix needs --refine")
    if args.fix and args.floor:
        parser.error("--floor would move the cameras of --fix")
    if args.frames < 1 or args.cameras < 1 or args.voxel <= 0:
        parser.error("--frames, --cameras and --voxel must be positive")
    return args


def report(text):
    print(f"{_PROGRAM}: {text}", file=sys.stderr, flush=True)


def gather(args):
    """args.frames frames of each camera as (points, colors), by SN: frames
    of the same indices where the cameras' recent frames share enough (a
    synthetic camera's frame index is its scene's instant, so the moving
    figure is in one place in all of them), else each camera's latest
    after half the timeout."""
    deadline = time.monotonic() + args.timeout
    unsynchronised = time.monotonic() + args.timeout / 2
    window = max(8, 4 * args.frames)
    seen = {}
    with Render(args.host, args.port, timeout=min(args.timeout, 5.0)) as render:
        while time.monotonic() < deadline:
            for frame in render.fetch():
                if frame.decoded and len(frame.points):
                    recent = seen.setdefault(frame.sn, {})
                    recent.setdefault(frame.frame_index, (frame.points, frame.colors))
                    for index in sorted(recent)[:-window]:
                        del recent[index]
            full = [sn for sn, frames in seen.items() if len(frames) >= args.frames]
            if len(full) >= args.cameras and len(full) == len(render.devices()):
                shared = sorted(set.intersection(*(set(seen[sn]) for sn in full)))
                if len(shared) >= args.frames:
                    return {sn: [seen[sn][i] for i in shared[-args.frames:]] for sn in full}
                if time.monotonic() > unsynchronised:
                    return {sn: [seen[sn][i] for i in sorted(seen[sn])[-args.frames:]]
                            for sn in full}
            time.sleep(0.02)
    raise Refusal(f"fewer than {args.cameras} cameras sent {args.frames} frames each within "
                  f"{args.timeout:g} s (saw {len(seen)})")


def chosen_indices(indices, count):
    """The frame indices to take of each camera: the last count that all
    cameras share, else each camera's last count."""
    shared = sorted(set.intersection(*indices.values()))
    if len(shared) >= count:
        return {sn: shared[-count:] for sn in indices}
    return {sn: sorted(own)[-count:] for sn, own in indices.items()}


def _points(camera, data):
    """A recorded frame's (points, colors), or None for a frame a render
    client gets no points of."""
    if camera.data_type == 0:
        return None
    decoded = decode_point_frame(data)
    return decoded if decoded is not None and len(decoded[0]) else None


def gather_recording(args):
    """gather's frames, from a recording: a first pass finds each camera's
    frame indices, a second decodes the frames chosen (the first of an
    index), so a long recording costs no more memory than a short one."""
    from .recording import messages
    indices = {}
    for camera, index, data in messages(args.recording):
        if _points(camera, data) is not None:
            indices.setdefault(camera.sn, set()).add(index)
    full = {sn: own for sn, own in indices.items() if len(own) >= args.frames}
    if len(full) < args.cameras:
        raise Refusal(f"{args.recording} holds {len(full)} cameras with {args.frames} frames "
                      f"each, fewer than {args.cameras}")
    wanted = chosen_indices(full, args.frames)
    frames = {sn: {} for sn in wanted}
    for camera, index, data in messages(args.recording):
        if index in wanted.get(camera.sn, ()) and index not in frames[camera.sn]:
            points = _points(camera, data)
            if points is not None:
                frames[camera.sn][index] = points
    return {sn: [frames[sn][i] for i in sorted(frames[sn])] for sn in frames}


def read_extrinsics(path):
    with open(path, encoding="utf-8") as file:
        text = json.load(file)
    return {sn: numpy.array(matrix, dtype=float).reshape(4, 4) for sn, matrix in text.items()}


def write_extrinsics(path, placements):
    lines = []
    for sn, matrix in sorted(placements.items()):
        rows = ", ".join(json.dumps([round(float(v), 9) for v in row]) for row in matrix)
        lines.append(f"  {json.dumps(sn)}: [{rows}]")
    with open(path, "w", encoding="utf-8") as file:
        file.write("{\n" + ",\n".join(lines) + "\n}\n")


class Calibration:
    """The clouds of every camera, the placements found so far and how each
    was found."""

    def __init__(self, frames, settings, registration):
        self.registration = registration
        self.settings = settings
        self.clouds = {sn: [registration.Cloud(points, colors, settings)
                            for points, colors in sn_frames]
                       for sn, sn_frames in frames.items()}

    def register(self, source, target, guess=None):
        """The transform from source's camera to target's, averaged over
        the frames; Refusal when the result is doubtful."""
        reg, settings = self.registration, self.settings
        pairs = list(zip(self.clouds[source], self.clouds[target]))
        start = guess if guess is not None else self._global_start(pairs, target)
        results = [reg.refine(s, t, start, settings) for s, t in pairs]
        fitness = min(r.fitness for r in results)
        if fitness < settings.min_fitness:
            raise Refusal(f"overlap with {target} too small (fitness {fitness:.3f}, at least "
                          f"{settings.min_fitness:g} needed)")
        conditioning = min(r.conditioning for r in results)
        if conditioning < settings.min_conditioning:
            raise Refusal(f"ambiguous: the overlap with {target} leaves a motion free "
                          f"(conditioning {conditioning:.2g}, at least "
                          f"{settings.min_conditioning:g} needed)")
        colour_gap = max(r.colour_gap for r in results)
        if colour_gap > settings.max_colour_gap:
            raise Refusal(f"ambiguous: the surfaces matched with {target} differ in colour "
                          f"(median difference {colour_gap:.3f}, at most "
                          f"{settings.max_colour_gap:g})")
        for other in results[1:]:
            metres, degrees = reg.disagreement(results[0].transform, other.transform)
            if metres > 0.03 or degrees > 1.5:
                raise Refusal(f"ambiguous: frames disagree on the placement against {target} "
                              f"by {100 * metres:.1f} cm and {degrees:.1f} degrees")
        transform = reg.mean_transform([r.transform for r in results])
        final = [reg.evaluate(s, t, transform, settings) for s, t in pairs]
        return transform, (numpy.mean([r.fitness for r in final]),
                           numpy.mean([r.rmse for r in final]),
                           numpy.mean([r.colour_gap for r in final]))

    def check_views(self, sn, target, placement, placements):
        """Refusal when sn, placed so (found against target), and a camera
        already placed would each see points of the other in front of their
        own surfaces: a placement that matched some surfaces, such as a
        floor, in the wrong spot."""
        reg, most = self.registration, self.settings.max_seen_through
        for other in sorted(placements):
            relative = numpy.linalg.inv(placements[other]) @ placement
            back = numpy.linalg.inv(relative)
            share = max(max(reg.seen_through(mine, theirs, relative),
                            reg.seen_through(theirs, mine, back))
                        for mine, theirs in zip(self.clouds[sn], self.clouds[other]))
            if share > most:
                raise Refusal(f"ambiguous: the placement against {target} and camera {other} "
                              f"would see through each other's surfaces ({100 * share:.0f} % "
                              f"of the points in view, at most {100 * most:g} %)")

    def _global_start(self, pairs, target):
        """The best of the global step's candidates, one per frame, each
        refined on the first frame; Refusal when a rival placement fits
        nearly as well."""
        reg, settings = self.registration, self.settings
        first_source, first_target = pairs[0]
        candidates = [reg.refine(first_source, first_target,
                                 reg.global_guess(s, t, settings), settings) for s, t in pairs]
        best = max(candidates, key=lambda r: r.fitness)
        for rival in candidates:
            metres, degrees = reg.disagreement(best.transform, rival.transform)
            if (metres > 0.03 or degrees > 1.5) and rival.fitness > 0.95 * best.fitness:
                raise Refusal(f"ambiguous: two placements against {target}, "
                              f"{100 * metres:.1f} cm and {degrees:.1f} degrees apart, fit "
                              f"about as well (fitness {best.fitness:.3f} and "
                              f"{rival.fitness:.3f})")
        return best.transform


def place_all(calibration, reference, initial, fixed):
    """Placements by SN in the reference's frame (or the file's, with
    --refine), and for each camera placed by registration its neighbour,
    fitness, RMSE, colour gap and the reasons it was not placed against the
    cameras tried before; for the cameras that could not be placed the reasons,
    one for each camera tried, by SN."""
    placements = {reference: initial.get(reference, numpy.eye(4))}
    placements.update({sn: initial[sn] for sn in fixed})
    quality, refusals, tried = {}, {}, set()
    pending = sorted(sn for sn in calibration.clouds if sn not in placements)
    progress = True
    while pending and progress:
        progress = False
        for sn in list(pending):
            for target in [reference] + sorted(t for t in placements if t != reference):
                if (sn, target) in tried:
                    continue
                tried.add((sn, target))
                guess = None
                if sn in initial and target in initial:
                    guess = numpy.linalg.inv(initial[target]) @ initial[sn]
                try:
                    transform, figures = calibration.register(sn, target, guess)
                    calibration.check_views(sn, target, placements[target] @ transform,
                                            placements)
                except Refusal as refusal:
                    refusals.setdefault(sn, []).append(str(refusal))
                    continue
                placements[sn] = placements[target] @ transform
                quality[sn] = (target, *figures, refusals.pop(sn, []))
                pending.remove(sn)
                progress = True
                break
    return placements, quality, refusals


def floor_placements(calibration, placements, reference):
    """placements moved so that the floor is y = 0; Refusal without a floor."""
    room = []
    for sn, clouds in calibration.clouds.items():
        points = numpy.asarray(clouds[0].fine.points)
        room.append(points @ placements[sn][:3, :3].T + placements[sn][:3, 3])
    up = placements[reference][:3, 1]
    lift = calibration.registration.floor_transform(numpy.vstack(room), up, calibration.settings)
    if lift is None:
        raise Refusal("no floor: no large plane faces up")
    return {sn: lift @ matrix for sn, matrix in placements.items()}


def calibrate(args):
    """Gathers, registers and writes; the exit status."""
    try:
        from . import registration
    except ImportError as error:
        report(f"needs Open3D (Debian's python3-open3d): {error}")
        return 1
    try:
        if args.recording:
            import lz4.frame  # noqa: F401
    except ImportError as error:
        report(f"--recording needs lz4 (Debian's python3-lz4): {error}")
        return 1
    initial = read_extrinsics(args.refine) if args.refine else {}
    frames = gather_recording(args) if args.recording else gather(args)
    reference = args.reference or min(frames)
    missing = [sn for sn in [reference] + args.fix if sn not in frames]
    if missing:
        report(f"camera {', '.join(missing)} not among the cameras ({', '.join(sorted(frames))})")
        return 1
    if args.refine and not all(sn in initial for sn in frames):
        report(f"{args.refine} places only {', '.join(sorted(initial))}")
        return 1
    settings = registration.Settings(coarse_voxel=4 * args.voxel, fine_voxel=args.voxel,
                                     min_fitness=args.min_fitness)
    calibration = Calibration(frames, settings, registration)
    placements, quality, refusals = place_all(calibration, reference, initial, set(args.fix))
    for sn in sorted(quality):
        target, fitness, rmse, colour_gap, passed_over = quality[sn]
        for reason in passed_over:
            report(f"camera {sn}: {reason}")
        print(f"{sn}: fitness {fitness:.3f}, RMSE {1000 * rmse:.1f} mm, colour gap "
              f"{colour_gap:.3f} (against {target})")
    for sn in sorted(refusals):
        report(f"camera {sn} not placed: {'; '.join(refusals[sn])}")
    if refusals:
        report(f"{args.out} not written")
        return 1
    if args.floor:
        placements = floor_placements(calibration, placements, reference)
    write_extrinsics(args.out, placements)
    report(f"wrote {args.out}: {len(placements)} cameras, reference {reference}")
    return 0


def main(argv=None):
    args = parse_arguments(argv)
    try:
        return calibrate(args)
    except Refusal as refusal:
        report(str(refusal))
    except (Error, OSError, ValueError) as error:
        report(str(error))
    return 1


if __name__ == "__main__":
    sys.exit(main())
