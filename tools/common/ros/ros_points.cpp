/*
 * Converts points between the library's forms and PointCloud2, and a camera's placement into a
 * transform. Outwards, cloudFromRecords and cloudFromDecodedFrame let emptyCloud size the cloud
 * and writePoint fill it. Inwards, readCloudPoints has readLayout and rowsFitData check the
 * offsets and sizes first; readPoint then reads without checks, so this order must stay. y changes
 * sign on the way out and again on the way in, and transformFromPlacement accounts for the same
 * flip.
 */
#include "ros_points.h"

#include <array>
#include <cmath>
#include <cstring>

namespace quorlane::tools::ros {
namespace {

// The library's decoding factor for millimetres.
constexpr float kMetresPerMillimetre = 0.001f;

// One row of points; data gets its full size here, so the callers write each point by index. The
// field offsets must match those writePoint uses.
PointCloud2 emptyCloud(std::size_t count, const Time& stamp, const std::string& frameId) {
    PointCloud2 cloud;
    cloud.stamp = stamp;
    cloud.frameId = frameId;
    cloud.height = 1;
    cloud.width = static_cast<std::uint32_t>(count);
    cloud.fields = {{"x", 0, PointField::kFloat32, 1},
                    {"y", 4, PointField::kFloat32, 1},
                    {"z", 8, PointField::kFloat32, 1},
                    {"rgb", 12, PointField::kFloat32, 1}};
    cloud.pointStep = kQuorlanePointStep;
    cloud.rowStep = static_cast<std::uint32_t>(count * kQuorlanePointStep);
    cloud.isDense = true;
    cloud.data.resize(count * kQuorlanePointStep);
    return cloud;
}

// One point in the optical frame from decoded-axes metres.
void writePoint(std::uint8_t* out, float x, float y, float z, const std::uint8_t* colour) {
    // The minus on y leads from the decoded axes to the optical frame; readPoint undoes it.
    const float position[3] = {x, -y, z};
    std::memcpy(out, position, sizeof position);
    // Red 255, green 128 and blue 0 pack into 0x00ff8000. The bits are copied as they are into a
    // field declared as a float; converting the number would lose that layout.
    const std::uint32_t rgb = (std::uint32_t{colour[0]} << 16) | (std::uint32_t{colour[1]} << 8) |
                              std::uint32_t{colour[2]};
    std::memcpy(out + 12, &rgb, sizeof rgb);
}

// A decoded colour component (0..1) as its byte: exact for every value the
// library decodes from a byte, and cheap, since a fetch loop converts every
// point of every frame.
std::uint8_t colourByte(float component) {
    // Adding 0.5 makes the cut below a rounding: the component of byte 128, about 0.50196, becomes
    // 128.5 and then 128.
    const float scaled = component * 255.0f + 0.5f;
    // The limits come before the cast, which is undefined for a float outside the byte's range.
    if (!(scaled > 0.0f)) return 0;  // NaN too
    if (scaled >= 255.0f) return 255;
    return static_cast<std::uint8_t>(scaled);
}

// Where a cloud's values sit in a point, and how to read them.
struct CloudLayout {
    std::uint32_t x = 0, y = 0, z = 0;
    std::optional<std::uint32_t> colour;
    bool bigEndian = false;
};

const PointField* findField(const PointCloud2& cloud, const char* name) {
    for (const PointField& field : cloud.fields) {
        if (field.name == name) return &field;
    }
    return nullptr;
}

// The offset of a 4-byte field of one of the types given, checked against
// the point step; nothing, with the reason, otherwise.
std::optional<std::uint32_t> fieldOffset(const PointCloud2& cloud, const PointField& field,
                                         std::uint8_t type, std::uint8_t otherType,
                                         std::string& error) {
    if (field.datatype != type && field.datatype != otherType) {
        error = "field " + field.name + " has datatype " + std::to_string(field.datatype);
        return std::nullopt;
    }
    // Widened to 64 bits, because an offset of 4294967294 plus 4 would wrap to 2 and pass. Offset
    // 12 in a step of 16 just fits.
    if (field.count < 1 || std::uint64_t{field.offset} + 4 > cloud.pointStep) {
        error = "field " + field.name + " at offset " + std::to_string(field.offset) +
                " does not fit a point of " + std::to_string(cloud.pointStep) + " bytes";
        return std::nullopt;
    }
    return field.offset;
}

std::optional<CloudLayout> readLayout(const PointCloud2& cloud, std::string& error) {
    CloudLayout layout;
    layout.bigEndian = cloud.isBigEndian;
    std::uint32_t* axes[3] = {&layout.x, &layout.y, &layout.z};
    const char* names[3] = {"x", "y", "z"};
    for (int axis = 0; axis < 3; ++axis) {
        const PointField* field = findField(cloud, names[axis]);
        if (field == nullptr) {
            error = std::string("no field ") + names[axis];
            return std::nullopt;
        }
        const auto offset =
            fieldOffset(cloud, *field, PointField::kFloat32, PointField::kFloat32, error);
        if (!offset) return std::nullopt;
        *axes[axis] = *offset;
    }
    const PointField* colour = findField(cloud, "rgb");
    if (colour == nullptr) colour = findField(cloud, "rgba");
    if (colour != nullptr) {
        // A cloud without colour is accepted, but a colour field that is there must fit, as a
        // float or as an unsigned word.
        layout.colour =
            fieldOffset(cloud, *colour, PointField::kFloat32, PointField::kUint32, error);
        if (!layout.colour) return std::nullopt;
    }
    return layout;
}

bool rowsFitData(const PointCloud2& cloud, std::string& error) {
    // An empty cloud needs no data, and returning here keeps height - 1 below from wrapping.
    if (cloud.width == 0 || cloud.height == 0) return true;
    const std::uint64_t rowBytes = std::uint64_t{cloud.width} * cloud.pointStep;
    if (cloud.height > 1 && cloud.rowStep < rowBytes) {
        error = "row_step " + std::to_string(cloud.rowStep) + " is less than a row of " +
                std::to_string(rowBytes) + " bytes";
        return false;
    }
    // The last row needs no padding: 3 rows of 2 points of 16 bytes with a row_step of 40 need 2 *
    // 40 + 32 = 112 bytes.
    const std::uint64_t needed = std::uint64_t{cloud.height - 1} * cloud.rowStep + rowBytes;
    if (needed > cloud.data.size()) {
        error = "the rows need " + std::to_string(needed) + " bytes of data, there are " +
                std::to_string(cloud.data.size());
        return false;
    }
    return true;
}

// Uses memcpy, since a point's fields may stand at any address, aligned or not. The swap assumes a
// little-endian host, as the CDR writer does.
std::uint32_t readWord(const std::uint8_t* at, bool bigEndian) {
    std::uint8_t raw[4];
    std::memcpy(raw, at, 4);
    if (bigEndian) {
        std::swap(raw[0], raw[3]);
        std::swap(raw[1], raw[2]);
    }
    std::uint32_t word = 0;
    std::memcpy(&word, raw, 4);
    return word;
}

float readFloat(const std::uint8_t* at, bool bigEndian) {
    const std::uint32_t word = readWord(at, bigEndian);
    float value = 0;
    std::memcpy(&value, &word, 4);
    return value;
}

enum class Conversion { kDone, kNotFinite, kOutOfRange };

// Metres to the record's millimetres, the inverse of the library's decoding.
Conversion toMillimetres(float metres, std::int16_t& out) {
    // Tested before lround, which has no defined result for NaN or infinity.
    if (!std::isfinite(metres)) return Conversion::kNotFinite;
    // Dividing by the same factor and rounding gives back the record's number: 1234 becomes about
    // 1.234 m, then 1234 again.
    const double millimetres =
        static_cast<double>(metres) / static_cast<double>(kMetresPerMillimetre);
    const long rounded = std::lround(millimetres);
    // 40 m would be 40000, over the 32767 a record holds.
    if (rounded < INT16_MIN || rounded > INT16_MAX) return Conversion::kOutOfRange;
    out = static_cast<std::int16_t>(rounded);
    return Conversion::kDone;
}

// One point of the cloud into a record; false, counted, when it is left out.
bool readPoint(const std::uint8_t* at, const CloudLayout& layout, KinectPoint& point,
               CloudReading& reading) {
    const float x = readFloat(at + layout.x, layout.bigEndian);
    const float y = -readFloat(at + layout.y, layout.bigEndian);
    const float z = readFloat(at + layout.z, layout.bigEndian);
    const float metres[3] = {x, y, z};
    std::int16_t* const millimetres[3] = {&point.x, &point.y, &point.z};
    Conversion worst = Conversion::kDone;
    for (int axis = 0; axis < 3; ++axis) {
        const Conversion result = toMillimetres(metres[axis], *millimetres[axis]);
        // Not finite outranks out of range whatever the axis, so a point with x at 40 m and z NaN
        // counts once, as not finite.
        if (result == Conversion::kNotFinite) worst = result;
        if (result == Conversion::kOutOfRange && worst == Conversion::kDone) worst = result;
    }
    if (worst == Conversion::kNotFinite) ++reading.notFinite;
    if (worst == Conversion::kOutOfRange) ++reading.outOfRange;
    // point may already hold some new axes by now, so the caller must not use it after false.
    if (worst != Conversion::kDone) return false;
    const std::uint32_t rgb =
        layout.colour ? readWord(at + *layout.colour, layout.bigEndian) : 0x00ffffffu;
    point.colour[0] = static_cast<std::uint8_t>(rgb >> 16);
    point.colour[1] = static_cast<std::uint8_t>(rgb >> 8);
    point.colour[2] = static_cast<std::uint8_t>(rgb);
    return true;
}

// Keeps mostPoints of the points, spread evenly over them.
void thinEvenly(CloudReading& reading, std::size_t mostPoints) {
    const std::size_t count = reading.points.size();
    if (count <= mostPoints) return;
    for (std::size_t i = 0; i < mostPoints; ++i) {
        // With 10 points and room for 4, this takes 0, 2, 5 and 7. The source index is never below
        // i, as count exceeds mostPoints, so no point is overwritten before it is read. A limit of
        // 0 skips the loop, and the resize empties the list.
        reading.points[i] = reading.points[(static_cast<std::uint64_t>(i) * count) / mostPoints];
    }
    reading.points.resize(mostPoints);
    reading.thinned = count - mostPoints;
}

// A rotation's quaternion (x, y, z, w), from the largest of its diagonal sums;
// w is made non-negative, the form tools show.
std::array<double, 4> quaternionOf(const double m[3][3]) {
    const double trace = m[0][0] + m[1][1] + m[2][2];
    std::array<double, 4> q{};
    // Each branch divides by four times the component it picks, one well away from zero for a
    // rotation, so that rounding errors stay small. A half turn about z has trace -1 and takes the
    // last branch: s = 4 and q = (0, 0, 1, 0).
    if (trace > 0) {
        const double s = std::sqrt(trace + 1.0) * 2;
        q = {(m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s, s / 4};
    } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
        const double s = std::sqrt(1.0 + m[0][0] - m[1][1] - m[2][2]) * 2;
        q = {s / 4, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s, (m[2][1] - m[1][2]) / s};
    } else if (m[1][1] > m[2][2]) {
        const double s = std::sqrt(1.0 + m[1][1] - m[0][0] - m[2][2]) * 2;
        q = {(m[0][1] + m[1][0]) / s, s / 4, (m[1][2] + m[2][1]) / s, (m[0][2] - m[2][0]) / s};
    } else {
        const double s = std::sqrt(1.0 + m[2][2] - m[0][0] - m[1][1]) * 2;
        q = {(m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, s / 4, (m[1][0] - m[0][1]) / s};
    }
    // q and -q are the same rotation, so turning all four signs changes nothing else.
    if (q[3] < 0) {
        for (double& component : q) component = -component;
    }
    return q;
}

bool isRigid(const double m[3][3]) {
    constexpr double kTolerance = 1e-4;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double dot = 0;
            for (int k = 0; k < 3; ++k) dot += m[k][i] * m[k][j];
            // Columns must have length 1 and stand at right angles; a scale of 1.01 gives 1.0201
            // and fails.
            if (std::fabs(dot - (i == j ? 1.0 : 0.0)) > kTolerance) return false;
        }
    }
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    // A mirror passes the test above but has a determinant of -1. A NaN entry also ends here,
    // since comparisons with it are false.
    return det > 0;
}

}  // namespace

PointCloud2 cloudFromRecords(const KinectPoint* points, std::size_t count, const Time& stamp,
                             const std::string& frameId) {
    PointCloud2 cloud = emptyCloud(count, stamp, frameId);
    for (std::size_t i = 0; i < count; ++i) {
        const KinectPoint& point = points[i];
        writePoint(cloud.data.data() + i * kQuorlanePointStep,
                   static_cast<float>(point.x) * kMetresPerMillimetre,
                   static_cast<float>(point.y) * kMetresPerMillimetre,
                   static_cast<float>(point.z) * kMetresPerMillimetre, point.colour);
    }
    return cloud;
}

PointCloud2 cloudFromDecodedFrame(const KinectDecodedFrame& frame, const Time& stamp,
                                  const std::string& frameId) {
    // Null vertices make an empty cloud whatever the counts say. The secondary points follow the
    // others in the same array.
    const std::size_t count =
        frame.vertices == nullptr ? 0 : std::size_t{frame.vertexNum} + frame.secondaryVertexNum;
    PointCloud2 cloud = emptyCloud(count, stamp, frameId);
    for (std::size_t i = 0; i < count; ++i) {
        const float* vertex = frame.vertices + i * 6;
        const std::uint8_t colour[3] = {colourByte(vertex[3]), colourByte(vertex[4]),
                                        colourByte(vertex[5])};
        writePoint(cloud.data.data() + i * kQuorlanePointStep, vertex[0], vertex[1], vertex[2],
                   colour);
    }
    return cloud;
}

std::optional<CloudReading> readCloudPoints(const PointCloud2& cloud, std::size_t mostPoints,
                                            std::string& error) {
    const std::optional<CloudLayout> layout = readLayout(cloud, error);
    if (!layout || !rowsFitData(cloud, error)) return std::nullopt;
    CloudReading reading;
    if (cloud.width == 0 || cloud.height == 0) return reading;  // rows of nothing: no pointers
    KinectPoint point{};
    for (std::uint32_t row = 0; row < cloud.height; ++row) {
        const std::uint8_t* rowStart = cloud.data.data() + std::size_t{row} * cloud.rowStep;
        for (std::uint32_t column = 0; column < cloud.width; ++column) {
            if (readPoint(rowStart + std::size_t{column} * cloud.pointStep, *layout, point,
                          reading)) {
                reading.points.push_back(point);
            }
        }
    }
    // Thinning comes last, so points that cannot be converted take none of the places, and their
    // counts cover the whole cloud.
    thinEvenly(reading, mostPoints);
    return reading;
}

std::optional<TransformStamped> transformFromPlacement(const Placement& placement,
                                                       const std::string& worldFrame,
                                                       const std::string& cameraFrame,
                                                       const Time& stamp) {
    const std::array<double, 12>& rows = placement.rows;
    // world = S * (R * D * optical + t): S swaps room y and z, D negates y.
    constexpr int kWorldRow[3] = {0, 2, 1};
    // S and D each mirror, and two mirrors together do not, so a proper rotation R stays one and
    // passes isRigid.
    constexpr double kOpticalSign[3] = {1, -1, 1};
    double rotation[3][3];
    TransformStamped transform;
    for (int i = 0; i < 3; ++i) {
        const int row = kWorldRow[i];
        // The signs change columns only; t is added after D, so it keeps its sign. For i = 1 the
        // room's third row is used, rows[8] to rows[11].
        for (int j = 0; j < 3; ++j) rotation[i][j] = rows[row * 4 + j] * kOpticalSign[j];
        transform.translation[i] = rows[row * 4 + 3];
    }
    if (!isRigid(rotation)) return std::nullopt;
    transform.stamp = stamp;
    transform.parentFrame = worldFrame;
    transform.childFrame = cameraFrame;
    transform.rotation = quaternionOf(rotation);
    return transform;
}

}  // namespace quorlane::tools::ros
