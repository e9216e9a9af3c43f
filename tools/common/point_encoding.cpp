/*
 * Divides decoded floats by the decoding factors, rounds them back to integers and strings the
 * records together as raw bytes. encodePointFrame writes the head, its points, the body run's head
 * and its points, in that order, and encodePoint converts each point. The bytes are copied as the
 * structs lie in memory, so their layout is the output format.
 */
#include "point_encoding.h"

#include <cmath>
#include <cstring>

namespace quorlane::tools {
namespace {

// The library decodes millimetres with this factor and colour bytes with the
// float nearest 1/255; rounding the quotient recovers the stored integer.
constexpr double kMetresPerMillimetre = 0.001f;
constexpr double kColourScale = 0.003921569f;

// The limits are tested before rounding, so lround never sees an infinite or oversized value.
long roundedWithin(double value, long low, long high) {
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(low)) return low;
    if (value >= static_cast<double>(high)) return high;
    return std::lround(value);
}

// 1.234 m gives 1234; 40 m would be 40000 and becomes 32767.
std::int16_t millimetres(float metres) {
    return static_cast<std::int16_t>(
        roundedWithin(static_cast<double>(metres) / kMetresPerMillimetre, INT16_MIN, INT16_MAX));
}

std::uint8_t colourByte(float component) {
    return static_cast<std::uint8_t>(
        roundedWithin(static_cast<double>(component) / kColourScale, 0, UINT8_MAX));
}

// Appends the points as packed records, in order.
void appendPoints(std::vector<std::uint8_t>& out, const float* vertices, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const KinectPoint point = encodePoint(vertices + static_cast<std::size_t>(i) * 6);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&point);
        out.insert(out.end(), bytes, bytes + sizeof point);
    }
}

// Record must be a plain struct, since its bytes are copied as they are.
template <typename Record>
void appendRecord(std::vector<std::uint8_t>& out, const Record& record) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    out.insert(out.end(), bytes, bytes + sizeof record);
}

}  // namespace

KinectPoint encodePoint(const float* vertex) {
    KinectPoint point{};
    point.x = millimetres(vertex[0]);
    point.y = millimetres(vertex[1]);
    point.z = millimetres(vertex[2]);
    for (int c = 0; c < 3; ++c) point.colour[c] = colourByte(vertex[3 + c]);
    return point;
}

std::vector<std::uint8_t> encodePointFrame(const KinectDecodedFrame& frame, float bodyParam) {
    // Without vertices both counts become 0, whatever the frame says, but both heads are still
    // written.
    const bool decoded = frame.vertices != nullptr;
    KinectPointFrameHead head{};
    head.headNum = decoded ? frame.vertexNum : 0;
    KinectBodyRunHead body{};
    body.bodyNum = decoded ? frame.secondaryVertexNum : 0;
    body.bodyParam = bodyParam;

    std::vector<std::uint8_t> out;
    out.reserve(KINECT_POINT_FRAME_SIZE(static_cast<std::size_t>(head.headNum), body.bodyNum));
    appendRecord(out, head);
    if (decoded) appendPoints(out, frame.vertices, head.headNum);
    appendRecord(out, body);
    if (decoded) {
        // The body points follow the head points in the same array, six floats each.
        appendPoints(out, frame.vertices + static_cast<std::size_t>(head.headNum) * 6,
                     body.bodyNum);
    }
    return out;
}

}  // namespace quorlane::tools
