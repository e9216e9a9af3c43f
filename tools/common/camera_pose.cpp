/*
 * Builds a SceneCamera, a row-major 3x3 rotation plus a position, either from a placement file or
 * from six typed numbers. Both paths return an empty optional on failure and put the reason in
 * error. A file's matrix is checked for rigidity before use, whereas the typed angles are turned
 * into rotations and multiplied together, which needs no such check.
 */
#include "camera_pose.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace quorlane::tools {
namespace {

using Matrix3 = std::array<double, 9>;

Matrix3 product(const Matrix3& a, const Matrix3& b) {
    // The zero start matters, since the loops add into each cell.
    Matrix3 out{};
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            for (int k = 0; k < 3; ++k) out[row * 3 + column] += a[row * 3 + k] * b[k * 3 + column];
    return out;
}

double radians(double degrees) { return degrees * 3.14159265358979323846 / 180.0; }

// Parses the comma-separated numbers of text, all of them finite.
bool parseNumbers(const std::string& text, std::vector<double>& out) {
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (true) {
        double value = 0;
        // from_chars skips no blanks, so "1, 2" fails, as do empty text and a trailing comma.
        const auto parsed = std::from_chars(at, end, value);
        // from_chars also reads "inf" and "nan", hence the finite test.
        if (parsed.ec != std::errc() || !std::isfinite(value)) return false;
        out.push_back(value);
        if (parsed.ptr == end) return true;
        if (*parsed.ptr != ',') return false;
        at = parsed.ptr + 1;
    }
}

}  // namespace

std::optional<SceneCamera> cameraFromPlacement(const Placement& placement, std::string& error) {
    SceneCamera camera;
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column)
            camera.rotation[row * 3 + column] = placement.rows[row * 4 + column];
        // Each row has four values, the last being the translation: indexes 3, 7 and 11 become the
        // position.
        camera.position[row] = placement.rows[row * 4 + 3];
    }
    const Matrix3& r = camera.rotation;
    const Matrix3 transposed{r[0], r[3], r[6], r[1], r[4], r[7], r[2], r[5], r[8]};
    const Matrix3 square = product(transposed, r);
    const double determinant = r[0] * (r[4] * r[8] - r[5] * r[7]) -
                               r[1] * (r[3] * r[8] - r[5] * r[6]) +
                               r[2] * (r[3] * r[7] - r[4] * r[6]);
    for (int i = 0; i < 9; ++i) {
        // Indexes 0, 4 and 8 are the diagonal. A mirror such as diag(1, 1, -1) also gives the
        // identity here, and only its determinant of -1 gives it away.
        if (std::fabs(square[i] - (i % 4 == 0 ? 1.0 : 0.0)) > 1e-6 || determinant < 0) {
            error = "the rotation is not rigid (orthonormal, determinant 1)";
            return std::nullopt;
        }
    }
    return camera;
}

std::optional<SceneCamera> cameraFromPoseText(const std::string& text, std::string& error) {
    std::vector<double> v;
    if (!parseNumbers(text, v) || v.size() != 6) {
        error = "wants six numbers: x,y,z,yaw,pitch,roll";
        return std::nullopt;
    }
    const double y = radians(v[3]), p = radians(v[4]), r = radians(v[5]);
    const Matrix3 yaw{std::cos(y), 0, std::sin(y), 0, 1, 0, -std::sin(y), 0, std::cos(y)};
    // Pitching up turns forward toward +y: a rotation about x by -pitch.
    const Matrix3 pitchUp{1, 0, 0, 0, std::cos(p), std::sin(p), 0, -std::sin(p), std::cos(p)};
    const Matrix3 roll{std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r), 0, 0, 0, 1};
    SceneCamera camera;
    // Applied to a column vector, roll acts first, then pitch, then yaw. With yaw 90 and the
    // others 0, forward (0, 0, 1) becomes (1, 0, 0).
    camera.rotation = product(product(yaw, pitchUp), roll);
    camera.position = {v[0], v[1], v[2]};
    return camera;
}

std::optional<SceneCamera> readCameraPose(const std::string& path, std::string& error) {
    const std::optional<std::string> text = readFileText(path, error);
    if (!text) return std::nullopt;
    std::optional<Placement> placement = parsePlacement(*text, error);
    std::optional<SceneCamera> camera;
    if (placement) camera = cameraFromPlacement(*placement, error);
    // Parse and rigidity errors gain the path here; a read error has already returned as
    // readFileText left it.
    if (!camera) error = path + ": " + error;
    return camera;
}

}  // namespace quorlane::tools
