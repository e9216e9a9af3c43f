// Decoded floats turned back into point records must give the device's bytes
// again, or a recorder or downstream mediator would pass on altered frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "point_encoding.h"

namespace quorlane::tools {
namespace {

// The decoding the header documents.
float decodedMillimetres(int millimetres) { return static_cast<float>(millimetres) * 0.001f; }
// The factor is about 1/255, so byte 255 decodes to roughly 1.0.
float decodedColour(int byte) { return static_cast<float>(byte) * 0.003921569f; }

TEST(PointEncoding, EveryCoordinateAndColourComesBackExactly) {
    // The counter is an int because an int16_t could not pass INT16_MAX, and the loop would not
    // end.
    for (int mm = INT16_MIN; mm <= INT16_MAX; ++mm) {
        // Subtracting INT16_MIN first keeps the remainder from being negative: -32768 gives 0,
        // -32513 gives 255, and then it starts over. The other coordinates are halves and thirds
        // because they stay in range, whereas plain -mm would be 32768 for the lowest value, one
        // more than a record holds.
        const int byte = (mm - INT16_MIN) % 256;
        const float vertex[6] = {decodedMillimetres(mm),     decodedMillimetres(-mm / 2),
                                 decodedMillimetres(mm / 3), decodedColour(byte),
                                 decodedColour(255 - byte),  decodedColour(byte / 2)};
        const KinectPoint point = encodePoint(vertex);
        ASSERT_EQ(point.x, mm);
        ASSERT_EQ(point.y, -mm / 2);
        ASSERT_EQ(point.z, mm / 3);
        ASSERT_EQ(point.colour[0], byte);
        ASSERT_EQ(point.colour[1], 255 - byte);
        ASSERT_EQ(point.colour[2], byte / 2);
    }
}

TEST(PointEncoding, ValuesNoRecordHoldsAreClamped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 40 m would be 40000 mm, above the 32767 that fits, and a colour of 2.0 would be about 510,
    // above 255. NaN has no nearest value and becomes 0.
    const float vertex[6] = {40.0f, -40.0f, nan, 2.0f, -1.0f, nan};
    const KinectPoint point = encodePoint(vertex);
    EXPECT_EQ(point.x, INT16_MAX);
    EXPECT_EQ(point.y, INT16_MIN);
    EXPECT_EQ(point.z, 0);
    EXPECT_EQ(point.colour[0], 255);
    EXPECT_EQ(point.colour[1], 0);
    EXPECT_EQ(point.colour[2], 0);
}

// Two head points and one body point, as a fetch decodes them.
TEST(PointEncoding, FrameHasHeadPointsThenOneBodyRun) {
    const int mm[3][3] = {{1, -2, 3}, {-1000, 2000, 4500}, {32767, -32768, 0}};
    const int colours[3][3] = {{0, 128, 255}, {1, 2, 3}, {250, 251, 252}};
    std::vector<float> vertices;
    for (int p = 0; p < 3; ++p) {
        for (int c = 0; c < 3; ++c) vertices.push_back(decodedMillimetres(mm[p][c]));
        for (int c = 0; c < 3; ++c) vertices.push_back(decodedColour(colours[p][c]));
    }
    KinectDecodedFrame frame{};
    // The head points come first in vertices and the body points follow directly, six floats each.
    frame.vertexNum = 2;
    frame.secondaryVertexNum = 1;
    frame.vertices = vertices.data();

    const std::vector<std::uint8_t> bytes = encodePointFrame(frame, 0.25f);

    std::vector<std::uint8_t> expected;
    // Appends the low byte first, so 2 becomes 02 00 00 00.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) expected.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // A point takes 9 bytes: three 16-bit coordinates, low byte first, then three colour bytes.
    // The cast to uint16_t keeps the two's complement bits, so -2 becomes FE FF.
    auto point = [&](int p) {
        for (int c = 0; c < 3; ++c) {
            const auto v = static_cast<std::uint16_t>(mm[p][c]);
            expected.push_back(static_cast<std::uint8_t>(v));
            expected.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        for (int c = 0; c < 3; ++c) expected.push_back(static_cast<std::uint8_t>(colours[p][c]));
    };
    // The expected frame is the head count, a zero word, the head points, the body count, the
    // parameter and the body points. With 2 and 1 points that is 16 + 3 * 9 = 43 bytes.
    u32(2);
    u32(0);
    point(0);
    point(1);
    u32(1);
    std::uint32_t param = 0;
    const float quarter = 0.25f;
    // The parameter travels as the bit pattern of the float, not as a converted number; a cast to
    // an integer would turn 0.25 into 0.
    std::memcpy(&param, &quarter, sizeof param);
    u32(param);
    point(2);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(bytes.size(), KINECT_POINT_FRAME_SIZE(2u, 1u));
}

TEST(PointEncoding, FrameWithoutVerticesHasNoPoints) {
    KinectDecodedFrame frame{};
    frame.vertexNum = 5;  // a frame of dataType 0 keeps its counts but no vertices
    frame.secondaryVertexNum = 7;
    // The value-initialized frame has a null vertices pointer. The encoder must then write counts
    // of 0 and not 5 and 7, or a reader would expect points that do not follow. The parameter 0.0f
    // is all zero bits too, so the whole smallest frame is zeros.
    const std::vector<std::uint8_t> bytes = encodePointFrame(frame, 0.0f);
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(KINECT_POINT_FRAME_MIN_SIZE, 0));
}

}  // namespace
}  // namespace quorlane::tools
