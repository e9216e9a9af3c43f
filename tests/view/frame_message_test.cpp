// The bytes quorlane-view sends to the page: the header, the thinning over
// the whole scan, and points that decode to the fetched floats again.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "frame_message.h"

namespace quorlane::tools {
namespace {

// Floats as a fetch decodes them from millimetres and colour bytes.
std::vector<float> decodedPoints(std::uint32_t count) {
    // Point 0 is (-500, -32768, 4500) mm. The x value grows by 1 with each point, so no two are
    // alike and a point taken from the wrong place shows. The y value starts at the lowest 16-bit
    // number and stays in range for the counts used here.
    std::vector<float> vertices;
    for (std::uint32_t i = 0; i < count; ++i) {
        const int mm[3] = {static_cast<int>(i) - 500, 2 * static_cast<int>(i) - 32768,
                           4500 - static_cast<int>(i)};
        for (const int value : mm) vertices.push_back(static_cast<float>(value) * 0.001f);
        for (int c = 0; c < 3; ++c)
            vertices.push_back(static_cast<float>((i * 7 + c * 50) % 256) * 0.003921569f);
    }
    return vertices;
}

// The top byte is cast before the shift because bytes are promoted to int, where 0x80 or more
// shifted by 24 would not fit.
std::uint32_t u32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The cast brings the sign back: the bytes 0C FE give 0xFE0C, which is -500.
std::int16_t i16At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::int16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The six floats of message point p, decoded as the page and the library do.
std::vector<float> messagePoint(const std::vector<std::uint8_t>& message, std::uint32_t p) {
    // Points are 9 bytes each and follow the header without gaps, so point 2 starts 18 bytes after
    // it. The factors must match those in decodedPoints(), or the comparisons bit for bit would
    // fail.
    const std::size_t at = kFrameMessageHeaderSize + std::size_t{9} * p;
    std::vector<float> vertex;
    for (int a = 0; a < 3; ++a)
        vertex.push_back(static_cast<float>(i16At(message, at + 2 * a)) * 0.001f);
    for (int c = 0; c < 3; ++c)
        vertex.push_back(static_cast<float>(message[at + 6 + c]) * 0.003921569f);
    return vertex;
}

TEST(FrameMessage, HeaderIsLittleEndianAtItsOffsets) {
    const std::vector<float> vertices = decodedPoints(5);
    FrameMessageInput input;
    input.sn = "CAM-7";
    // Four different bytes make the byte order visible: the low byte 0x04 must come first, at
    // offset 16, and 0x01 last, at 19.
    input.frameIndex = 0x01020304;
    input.vertices = vertices.data();
    input.headPoints = 2;
    input.bodyPoints = 3;
    input.fetchTimeMs = 1766592000123.5;
    const std::vector<std::uint8_t> message = buildFrameMessage(input);

    ASSERT_EQ(message.size(), kFrameMessageHeaderSize + 5 * 9);
    EXPECT_EQ(std::string(message.begin(), message.begin() + 4), "QLV1");
    // The serial number has a fixed field of 12 bytes from offset 4; a shorter one is filled up
    // with zeros, so the later offsets do not move.
    const std::vector<std::uint8_t> sn(message.begin() + 4, message.begin() + 16);
    EXPECT_EQ(sn, (std::vector<std::uint8_t>{'C', 'A', 'M', '-', '7', 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(message[16], 0x04);
    EXPECT_EQ(message[19], 0x01);
    EXPECT_EQ(u32At(message, 20), 5u);
    EXPECT_EQ(u32At(message, 24), 2u);
    EXPECT_EQ(u32At(message, 28), 5u);
    double fetchTime = 0;
    std::memcpy(&fetchTime, message.data() + 32, sizeof fetchTime);  // x86-64: little-endian
    EXPECT_EQ(fetchTime, input.fetchTimeMs);
}

TEST(FrameMessage, PointsDecodeToTheFetchedFloatsBitForBit) {
    const std::vector<float> vertices = decodedPoints(1000);
    FrameMessageInput input;
    input.vertices = vertices.data();
    input.bodyPoints = 1000;
    const std::vector<std::uint8_t> message = buildFrameMessage(input);
    for (std::uint32_t p = 0; p < 1000; ++p) {
        const std::vector<float> decoded = messagePoint(message, p);
        // memcmp compares the bits, so a difference in the last place of a float counts as a
        // failure. The conversion to integers and back must be exact for values that came from
        // integers.
        ASSERT_EQ(std::memcmp(decoded.data(), vertices.data() + 6 * p, 6 * sizeof(float)), 0)
            << "point " << p;
    }
}

TEST(FrameMessage, FrameWithoutVerticesHasNoPoints) {
    // The counts say 30 points but no vertices are set. The message must then be a bare header
    // with counts of 0, or the page would look for points beyond its end.
    FrameMessageInput input;
    input.headPoints = 10;
    input.bodyPoints = 20;
    const std::vector<std::uint8_t> message = buildFrameMessage(input);
    EXPECT_EQ(message.size(), kFrameMessageHeaderSize);
    EXPECT_EQ(u32At(message, 20), 0u);
    EXPECT_EQ(u32At(message, 28), 0u);
}

struct ThinningCase {
    // The last number is how many points the message should hold; the first three are its input.
    std::uint32_t head, body, maxPoints, kept;
};

class FrameMessageThinning : public testing::TestWithParam<ThinningCase> {};

// Thinned messages keep every k-th point of the whole scan: evenly spread
// from the first point to near the last, each the fetched point's floats, the
// head points counted among them.
TEST_P(FrameMessageThinning, KeepsEveryKthPointOfTheWholeScan) {
    const ThinningCase c = GetParam();
    const std::uint32_t count = c.head + c.body;
    const std::vector<float> vertices = decodedPoints(count);
    FrameMessageInput input;
    input.vertices = vertices.data();
    input.headPoints = c.head;
    input.bodyPoints = c.body;
    input.maxPoints = c.maxPoints;
    const std::vector<std::uint8_t> message = buildFrameMessage(input);

    ASSERT_EQ(u32At(message, 20), c.kept);
    ASSERT_EQ(message.size(), kFrameMessageHeaderSize + std::size_t{9} * c.kept);
    std::uint32_t keptHead = 0;
    std::set<std::uint32_t> sources;
    for (std::uint32_t p = 0; p < c.kept; ++p) {
        // Gives the place in the scan of the message's p-th point. The builder must pick the same
        // points, which the comparison of their floats below confirms.
        const std::uint32_t from = keptPointIndex(p, count, c.kept);
        sources.insert(from);
        // The scan lists its head points first, so an index below c.head is a head point. The
        // header must count those that were kept, not those that were fetched.
        if (from < c.head) ++keptHead;
        ASSERT_EQ(messagePoint(message, p),
                  std::vector<float>(vertices.begin() + 6 * from, vertices.begin() + 6 * from + 6));
    }
    EXPECT_EQ(sources.size(), c.kept) << "a point was sent twice";
    EXPECT_EQ(u32At(message, 24), keptHead);
    // The sum is count / kept rounded up. For 1000 points thinned to 300 it is 1299 / 300 = 4, so
    // the last kept index must be 996 or more; a message that just took the first 300 points would
    // fail.
    if (c.kept > 1) {
        // The last kept point lies within one step of the scan's end.
        EXPECT_GE(keptPointIndex(c.kept - 1, count, c.kept) + (count + c.kept - 1) / c.kept, count);
    }
}

// A limit of 0 means no limit. 1000 points thinned to 300 have a step that is not a whole number,
// {0, 7, 1, 1} keeps a single point, and in {999, 1, 10, 10} nearly the whole scan is head points.
INSTANTIATE_TEST_SUITE_P(Cases, FrameMessageThinning,
                         testing::Values(ThinningCase{100, 900, 0, 1000},     // no limit
                                         ThinningCase{100, 900, 5000, 1000},  // under the limit
                                         ThinningCase{100, 900, 1000, 1000},  // at it
                                         ThinningCase{100, 900, 250, 250},    // k = 4
                                         ThinningCase{30, 970, 300, 300},     // k = 3.33
                                         ThinningCase{0, 7, 1, 1}, ThinningCase{999, 1, 10, 10}));

TEST(FrameMessage, PlacementMovesPointsIntoTheRoom) {
    const std::vector<float> vertices = decodedPoints(3);
    Placement turnAndShift;  // x' = -z + 1, y' = y, z' = x
    turnAndShift.rows = {0, 0, -1, 1, 0, 1, 0, 0, 1, 0, 0, 0};
    FrameMessageInput input;
    input.vertices = vertices.data();
    input.bodyPoints = 3;
    // The input holds only a pointer, so the placement has to live until the message is built.
    input.placement = &turnAndShift;
    const std::vector<std::uint8_t> message = buildFrameMessage(input);
    for (std::uint32_t p = 0; p < 3; ++p) {
        const float* const v = vertices.data() + 6 * p;
        const std::size_t at = kFrameMessageHeaderSize + std::size_t{9} * p;
        // Point 0 is (-0.5, -32.768, 4.5) m, so its new x is 1 - 4.5 = -3.5 m, sent as -3500; its
        // y stays -32768, and its z becomes the old x, -500. The placement is applied before
        // rounding to millimetres.
        EXPECT_EQ(i16At(message, at), std::lround((1.0 - v[2]) * 1000)) << p;
        EXPECT_EQ(i16At(message, at + 2), std::lround(v[1] * 1000.0)) << p;
        EXPECT_EQ(i16At(message, at + 4), std::lround(v[0] * 1000.0)) << p;
        EXPECT_EQ(messagePoint(message, p)[3], v[3]) << "colours stay";
    }
}

}  // namespace
}  // namespace quorlane::tools
