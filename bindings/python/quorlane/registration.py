"""Placing one camera's cloud on another's with Open3D: a global step that
needs no initial guess (FPFH features matched by RANSAC), a refinement by
point-to-plane ICP, and the checks that turn a doubtful result into a refusal.

Clouds are numpy N x 3 float arrays in metres; transforms are 4 x 4 numpy
arrays that map the source camera's coordinates to the target's.
"""
from dataclasses import dataclass

import numpy
import open3d

_REG = open3d.pipelines.registration


@dataclass(frozen=True)
class Settings:
    """The sizes (metres) and thresholds of a registration."""

    coarse_voxel: float = 0.05  # the global step's grid
    fine_voxel: float = 0.02  # the refinement's grid
    min_fitness: float = 0.25  # least share of the source's points on the target
    min_conditioning: float = 2e-3  # least weakest/strongest constraint of the fit
    max_colour_gap: float = 0.05  # most median colour difference of matched points (0..1)
    max_seen_through: float = 0.05  # most share of points placed where another camera sees past
    ransac_iterations: int = 100000
    seed: int = 1


@dataclass(frozen=True)
class Result:
    """A registration's transform, its fitness (the share of source points
    with a target point within the fine threshold), inlier RMSE (metres),
    conditioning (0 when the overlap leaves a motion free, 1 at best) and
    colour gap (the median over matched points of their mean colour
    difference, 0..1: surfaces alike in shape but not in colour, such as
    two plain walls of a room, are told apart by it)."""

    transform: numpy.ndarray
    fitness: float
    rmse: float
    conditioning: float
    colour_gap: float


class Cloud:
    """A camera's points at both grids, with normals facing the camera and
    the coarse grid's FPFH features."""

    def __init__(self, points, colors, settings):
        full = open3d.geometry.PointCloud(open3d.utility.Vector3dVector(
            numpy.asarray(points, dtype=numpy.float64)))
        full.colors = open3d.utility.Vector3dVector(numpy.asarray(colors, dtype=numpy.float64))
        self.coarse = _with_normals(full.voxel_down_sample(settings.coarse_voxel),
                                    settings.coarse_voxel)
        self.fine = _with_normals(full.voxel_down_sample(settings.fine_voxel),
                                  settings.fine_voxel)
        self.features = _REG.compute_fpfh_feature(
            self.coarse,
            open3d.geometry.KDTreeSearchParamHybrid(radius=5 * settings.coarse_voxel, max_nn=100))
        self.depths = _nearest_by_direction(numpy.asarray(self.fine.points))


def _with_normals(cloud, voxel):
    cloud.estimate_normals(open3d.geometry.KDTreeSearchParamHybrid(radius=2.5 * voxel, max_nn=30))
    cloud.orient_normals_towards_camera_location(numpy.zeros(3))
    return cloud


def global_guess(source, target, settings):
    """A transform from features alone, no initial guess."""
    open3d.utility.random.seed(settings.seed)
    distance = 1.5 * settings.coarse_voxel
    result = _REG.registration_ransac_based_on_feature_matching(
        source.coarse, target.coarse, source.features, target.features, True, distance,
        _REG.TransformationEstimationPointToPoint(False), 3,
        [_REG.CorrespondenceCheckerBasedOnEdgeLength(0.9),
         _REG.CorrespondenceCheckerBasedOnDistance(distance)],
        _REG.RANSACConvergenceCriteria(settings.ransac_iterations, 0.999))
    return result.transformation


def refine(source, target, guess, settings):
    """Point-to-plane ICP from guess, coarse to fine, and the result's checks."""
    transform = numpy.asarray(guess)
    for clouds, distance in (((source.coarse, target.coarse), 2.0 * settings.coarse_voxel),
                             ((source.fine, target.fine), 2.5 * settings.fine_voxel),
                             ((source.fine, target.fine), 1.25 * settings.fine_voxel)):
        transform = _REG.registration_icp(
            clouds[0], clouds[1], distance, transform,
            _REG.TransformationEstimationPointToPlane(),
            _REG.ICPConvergenceCriteria(max_iteration=30)).transformation
    return evaluate(source, target, transform, settings)


def evaluate(source, target, transform, settings):
    """The fitness, RMSE and conditioning of transform."""
    evaluation = _REG.evaluate_registration(source.fine, target.fine,
                                            1.25 * settings.fine_voxel, transform)
    pairs = numpy.asarray(evaluation.correspondence_set)
    return Result(numpy.array(transform), evaluation.fitness, evaluation.inlier_rmse,
                  _conditioning(source, target, transform, pairs),
                  _colour_gap(source, target, pairs))


def _colour_gap(source, target, pairs):
    if len(pairs) == 0:
        return 1.0
    colours = (numpy.asarray(cloud.fine.colors)[pairs[:, side]]
               for side, cloud in enumerate((source, target)))
    return float(numpy.median(numpy.abs(next(colours) - next(colours)).mean(axis=1)))


def _conditioning(source, target, transform, pairs):
    """The weakest over the strongest eigenvalue of the point-to-plane fit's
    normal matrix, on the inliers, with rotations scaled by the overlap's
    size: near 0 when a plane or two, or a cylinder, leave a motion free."""
    if len(pairs) < 6:
        return 0.0
    moved = numpy.asarray(source.fine.points)[pairs[:, 0]] @ transform[:3, :3].T + transform[:3, 3]
    normals = numpy.asarray(target.fine.normals)[pairs[:, 1]]
    centred = moved - moved.mean(axis=0)
    size = numpy.sqrt((centred ** 2).sum(axis=1).mean())
    rows = numpy.hstack([numpy.cross(centred / size, normals), normals])
    eigenvalues = numpy.linalg.eigvalsh(rows.T @ rows)
    return float(eigenvalues[0] / eigenvalues[-1])


# The directions from a camera, in cells of half a degree of azimuth and
# elevation; a camera sees no point nearer than the nearest it saw in a cell.
_CELL_DEGREES = 0.5
_COLUMNS, _ROWS = int(360 / _CELL_DEGREES), int(180 / _CELL_DEGREES)
_LEAST_JUDGED = 500  # fewer points in cells a camera saw tell nothing


def _cells(points):
    """Each point's direction cell and its distance from the camera."""
    distance = numpy.linalg.norm(points, axis=1)
    azimuth = numpy.degrees(numpy.arctan2(points[:, 0], points[:, 2]))
    elevation = numpy.degrees(numpy.arcsin(numpy.clip(
        points[:, 1] / numpy.maximum(distance, 1e-9), -1.0, 1.0)))
    column = numpy.floor((azimuth + 180) / _CELL_DEGREES).astype(int) % _COLUMNS
    row = numpy.clip(numpy.floor((elevation + 90) / _CELL_DEGREES).astype(int), 0, _ROWS - 1)
    return row * _COLUMNS + column, distance


def _nearest_by_direction(points):
    """The distance of the nearest point in each direction cell, inf where
    the camera saw nothing (outside its view, or a hole)."""
    cells, distance = _cells(points)
    nearest = numpy.full(_ROWS * _COLUMNS, numpy.inf)
    numpy.minimum.at(nearest, cells, distance)
    return nearest


def seen_through(source, target, transform):
    """The share of source's points, moved by transform into target's
    camera, that lie in front of the surface target sees in their direction
    (by more than 5 cm or 5 % of its distance, which covers the noise and a
    floor's slope across a cell), among those in directions target saw;
    0 when fewer than a few hundred are. A right placement leaves target
    seeing nothing in front of its surfaces, so a large share means that
    the placement is wrong, even where the surfaces it matched fit."""
    points = numpy.asarray(source.fine.points)
    cells, distance = _cells(points @ transform[:3, :3].T + transform[:3, 3])
    surface = target.depths[cells]
    judged = numpy.isfinite(surface)
    if judged.sum() < _LEAST_JUDGED:
        return 0.0
    surface, distance = surface[judged], distance[judged]
    in_front = distance < surface - numpy.maximum(0.05, 0.05 * surface)
    return float(in_front.mean())


def disagreement(first, second):
    """How far apart two transforms are: metres between their translations
    and degrees of the rotation from one to the other."""
    turn = first[:3, :3].T @ second[:3, :3]
    cosine = numpy.clip((numpy.trace(turn) - 1) / 2, -1.0, 1.0)
    return (float(numpy.linalg.norm(first[:3, 3] - second[:3, 3])),
            float(numpy.degrees(numpy.arccos(cosine))))


def mean_transform(transforms):
    """The rigid transform nearest the mean of several close ones."""
    stacked = numpy.mean(numpy.asarray(transforms), axis=0)
    u, _, vt = numpy.linalg.svd(stacked[:3, :3])
    rotation = u @ vt
    if numpy.linalg.det(rotation) < 0:
        rotation = u @ numpy.diag([1.0, 1.0, -1.0]) @ vt
    out = numpy.eye(4)
    out[:3, :3] = rotation
    out[:3, 3] = stacked[:3, 3]
    return out


def floor_transform(points, up, settings):
    """A rigid transform that puts the largest plane facing up (its normal
    within 30 degrees of up) at y = 0 with its normal along +y; None when
    there is no such plane."""
    cloud = open3d.geometry.PointCloud(open3d.utility.Vector3dVector(
        numpy.asarray(points, dtype=numpy.float64))).voxel_down_sample(settings.coarse_voxel)
    for _ in range(4):
        if len(cloud.points) < 100:
            return None
        plane, inliers = cloud.segment_plane(settings.fine_voxel, 3, 1000)
        normal = numpy.asarray(plane[:3])
        length = numpy.linalg.norm(normal)
        normal, offset = normal / length, plane[3] / length
        if normal @ up < 0:
            normal, offset = -normal, -offset
        if normal @ up > numpy.cos(numpy.radians(30)):
            return _lift(normal, offset)
        cloud = cloud.select_by_index(inliers, invert=True)
    return None


def _lift(normal, offset):
    """The transform that turns normal onto +y (the smallest turn) and moves
    the plane normal . p + offset = 0 to y = 0."""
    y = numpy.array([0.0, 1.0, 0.0])
    axis = numpy.cross(normal, y)
    sine, cosine = numpy.linalg.norm(axis), normal @ y
    rotation = numpy.eye(3)
    if sine > 1e-12:
        k = axis / sine
        cross = numpy.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
        rotation = numpy.eye(3) + sine * cross + (1 - cosine) * cross @ cross
    out = numpy.eye(4)
    out[:3, :3] = rotation
    out[1, 3] = offset
    return out
