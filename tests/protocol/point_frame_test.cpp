// Decoding point records into floats, walking a payload's two runs, and the
// fields the mediator logs; directly and through a render client's fetch.
#include "point_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "protocol_support.h"

using namespace quorlane::test;
namespace point_frame = quorlane::point_frame;

namespace {

// Every int16 value in each coordinate and every byte value in each colour
// component, starting at point 0.
std::vector<Point> everyFieldValue(std::size_t count = 65536) {
    // A count below 65536 gives a prefix of the sequence: 300 points cover x from 0 to 299 and
    // both colour[1] values 0 and 1.
    std::vector<Point> points(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Each field is a one-to-one function of v modulo its width, which is why 65536 points
        // reach every value. Adding 21845 or inverting the bits permutes the 16-bit values, and 7
        // is odd, so v * 7 permutes the low byte. Point 1 becomes x 1, y 21846, z -2 and colour 1,
        // 0, 7, so a decoder that swaps fields gives visibly different floats.
        auto v = static_cast<std::uint16_t>(i);
        points[i].x = static_cast<std::int16_t>(v);
        points[i].y = static_cast<std::int16_t>(v + 21845u);
        points[i].z = static_cast<std::int16_t>(~v);
        points[i].colour[0] = static_cast<std::uint8_t>(v);
        points[i].colour[1] = static_cast<std::uint8_t>(v >> 8);
        points[i].colour[2] = static_cast<std::uint8_t>(v * 7u);
    }
    return points;
}

// The result is the bare run of nine-byte records, without the count and parameter words that
// surround runs in a payload.
Bytes records(const std::vector<Point>& points) {
    Bytes bytes;
    for (const Point& point : points) appendPoint(bytes, point);
    return bytes;
}

// Decodes points placed offset bytes into a buffer that ends right behind
// them, into a destination with guard floats behind the decoded ones.
struct DecodedRun {
    std::vector<float> floats;
    // The offset right behind the run as decodeRun reports it, counted from the start of the
    // payload and not from the run.
    std::uint32_t returned;
    bool guardKept;
};

// The filler and the guards make a misplaced read or write show up in the result. With no points
// at offset 0 the payload is empty and its data pointer may be null, so decodeRun is also called
// with that input.
DecodedRun decodeAt(const std::vector<Point>& points, std::int32_t offset) {
    Bytes payload(static_cast<std::size_t>(offset), 0xEE);
    Bytes run = records(points);
    payload.insert(payload.end(), run.begin(), run.end());
    constexpr float kGuard = -7.25f;
    // Six floats per point, x, y, z and three colour components, then eight guards. The guard
    // value has an exact float representation, so the == below is reliable.
    std::vector<float> dst(6 * points.size() + 8, kGuard);
    DecodedRun result;
    result.returned = point_frame::decodeRun(dst.data(), static_cast<std::uint32_t>(points.size()),
                                             payload.data(), offset);
    result.guardKept = true;
    for (std::size_t i = 6 * points.size(); i < dst.size(); ++i) {
        result.guardKept = result.guardKept && dst[i] == kGuard;
    }
    // The guards must be checked before this cut. Afterwards the vector holds just the decoded
    // floats, which the tests walk by its size.
    dst.resize(6 * points.size());
    result.floats = std::move(dst);
    return result;
}

// Writes little-endian whatever the host's byte order: the value 1 becomes the bytes 1, 0, 0, 0.
// The four bytes must already exist, since nothing is grown or bounds-checked here.
void putU32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Overwrites nine bytes in place, so the caller sizes the buffer first. The detour through a
// temporary is needed because appendPoint can only add at the end.
void putRecord(Bytes& bytes, std::size_t at, const Point& point) {
    Bytes record;
    appendPoint(record, point);
    std::copy(record.begin(), record.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

// The expected bits pin the arithmetic to one float multiplication by 0.001f. That constant lies
// slightly above 0.001, so 1500 times it rounds to 0x3FC00001, while dividing 1500 by 1000 would
// give 0x3FC00000 and fail.
TEST(PointDecoding, KnownCoordinatesGiveTheirSingleBits) {
    struct Case {
        std::int16_t millimetres;
        std::uint32_t bits;
    };
    const Case cases[] = {
        {0, 0x00000000},      {1, 0x3A83126F},     // the constant 0.001f itself
        {-1, 0xBA83126F},     {1000, 0x3F800000},  // exactly 1.0
        {1500, 0x3FC00001},                        // 1.5000001, one unit above 1.5
        {-32768, 0xC203126F},                      // -32.768f
        {32767, 0x42031169},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.millimetres);
        // The value in x, then y, then z of three records.
        std::vector<Point> points = {{c.millimetres, 0, 0, {0, 0, 0}},
                                     {0, c.millimetres, 0, {0, 0, 0}},
                                     {0, 0, c.millimetres, {0, 0, 0}}};
        DecodedRun run = decodeAt(points, 8);
        for (std::size_t field = 0; field < run.floats.size(); ++field) {
            // With six floats per point, x of record 0 is float 0, y of record 1 is 6 + 1 = 7 and
            // z of record 2 is 12 + 2 = 14. The rest must have all bits clear, so a negative zero
            // fails too.
            const bool holdsValue = field == 0 || field == 7 || field == 14;
            EXPECT_EQ(floatBits(run.floats[field]), holdsValue ? c.bits : 0u) << "float " << field;
        }
    }
}

// The colour counterpart, pinned to a multiplication by the float nearest 1/255. For byte 3 the
// exact product falls halfway between two floats and rounds to the even one, 0x3C40C0C2; dividing
// 3 by 255 would give 0x3C40C0C1.
TEST(PointDecoding, KnownColourBytesGiveTheirSingleBits) {
    struct Case {
        std::uint8_t byte;
        std::uint32_t bits;
    };
    const Case cases[] = {
        {0, 0x00000000},
        {3, 0x3C40C0C2},    // one unit above 3/255
        {128, 0x3F008081},  // 0.50196081
        {255, 0x3F800000},  // exactly 1.0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        std::vector<Point> points = {
            {0, 0, 0, {c.byte, 0, 0}}, {0, 0, 0, {0, c.byte, 0}}, {0, 0, 0, {0, 0, c.byte}}};
        DecodedRun run = decodeAt(points, 8);
        for (std::size_t field = 0; field < run.floats.size(); ++field) {
            // Colour follows the three coordinates, so the components sit at 3, 6 + 4 = 10 and 12
            // + 5 = 17.
            const bool holdsValue = field == 3 || field == 10 || field == 17;
            EXPECT_EQ(floatBits(run.floats[field]), holdsValue ? c.bits : 0u) << "float " << field;
        }
    }
}

TEST(PointDecoding, EveryFieldValueMatchesTheScalarProducts) {
    const std::vector<Point> points = everyFieldValue();
    // Offset 8 is where the head records of a payload start; 3 puts the 16-bit coordinates at odd
    // distances from the buffer's start.
    for (std::int32_t offset : {8, 3}) {
        SCOPED_TRACE(offset);
        DecodedRun run = decodeAt(points, offset);
        EXPECT_TRUE(sameBits(run.floats.data(), expectedVertices(points)));
        EXPECT_TRUE(run.guardKept);
    }
}

// Runs of every short length at every alignment of source and destination
// start, so that a vectorised decoder's head and tail handling is exercised.
TEST(PointDecoding, OddCountsAndUnalignedOffsetsDecodeExactlyTheRun) {
    // The offset below also selects the first point, so each alignment decodes different values.
    // The furthest slice ends at 16 + 255 = 271, within these 300 points.
    const std::vector<Point> all = everyFieldValue(300);
    for (std::uint32_t count :
         {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 255u}) {
        for (std::int32_t offset = 0; offset < 17; ++offset) {
            SCOPED_TRACE(testing::Message() << "count " << count << ", offset " << offset);
            const std::vector<Point> points(all.begin() + offset, all.begin() + offset + count);
            DecodedRun run = decodeAt(points, offset);
            // For offset 3 and count 5 the run ends at 3 + 45 = 48. A count of zero must return
            // the offset unchanged.
            EXPECT_EQ(run.returned, static_cast<std::uint32_t>(offset) + 9 * count);
            EXPECT_TRUE(sameBits(run.floats.data(), expectedVertices(points)));
            EXPECT_TRUE(run.guardKept) << "floats written behind the run";
        }
    }
}

// A payload needs 16 + 9 * (head + body) bytes, so two head points and one body point need 43;
// more bytes than that are accepted. The wrapping counts would pass a 32-bit check: 9 * kWraps
// becomes 5, for a seeming total of 21 bytes out of 64.
TEST(PointFrameMeasure, AcceptsOnlyPayloadsThatHoldTheirCounts) {
    constexpr std::uint32_t kWraps = 0x1C71C71D;  // 9 x this is 5 modulo 2^32
    struct Case {
        const char* name;
        std::uint32_t head;
        std::uint32_t body;
        std::size_t size;
        bool wellFormed;
    };
    const Case cases[] = {
        {"empty", 0, 0, 0, false},
        {"one byte short of the run headers", 0, 0, 15, false},
        {"no points", 0, 0, 16, true},
        {"body only", 0, 3, 43, true},
        {"body one byte short", 0, 3, 42, false},
        {"head and body", 2, 1, 43, true},
        {"head and body one byte short", 2, 1, 42, false},
        {"trailing bytes", 2, 1, 100, true},
        {"head count past the end", 1000, 0, 64, false},
        {"largest head count", 0xFFFFFFFF, 0, 64, false},
        {"head count that wraps in 32 bits", kWraps, 0, 64, false},
        {"body count that wraps in 32 bits", 0, kWraps, 64, false},
        {"largest body count", 1, 0xFFFFFFFF, 64, false},
        {"most points in the frame capacity", KINECT_MAX_FRAME_POINTS, 0, KINECT_FRAME_CAPACITY,
         true},
        {"one point more than the frame capacity holds", KINECT_MAX_FRAME_POINTS + 1, 0,
         KINECT_FRAME_CAPACITY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes payload(c.size, 0);
        if (c.size >= 4) putU32(payload, 0, c.head);
        // Computed in 64 bits, so that a huge head count lands past the payload and the write is
        // skipped instead of hitting a wrapped position.
        const std::uint64_t bodyAt = 8 + 9 * std::uint64_t{c.head};
        if (bodyAt + 4 <= c.size) putU32(payload, bodyAt, c.body);
        // Where a 32-bit offset computation would look for bodyNum.
        const std::uint32_t wrappedAt = 8 + 9 * c.head;
        // For a head count of kWraps the wrapped position is 8 + 5 = 13. A zero there is a
        // plausible body count, so a decoder that wraps would accept the payload and fail the
        // test.
        if (wrappedAt != bodyAt && std::uint64_t{wrappedAt} + 4 <= c.size)
            putU32(payload, wrappedAt, 0);
        // Nonzero starting values prove that measure writes both outputs. On rejection both must
        // be zero, even when the head count alone would have fitted.
        std::uint32_t head = 0xEEEE;
        std::uint32_t body = 0xEEEE;
        EXPECT_EQ(
            point_frame::measure(payload.data(), static_cast<std::uint32_t>(c.size), &head, &body),
            c.wellFormed);
        EXPECT_EQ(head, c.wellFormed ? c.head : 0u);
        EXPECT_EQ(body, c.wellFormed ? c.body : 0u);
    }
}

// Unlike measure, readSummary keeps a head count that the data cannot hold and zeroes just the
// fields it cannot reach. With no head points, bodyNum ends at byte 12 and bodyParam at 16; two
// head points move these ends to 30 and 34.
TEST(PointFrameSummary, ReadsOnlyFieldsInsideTheData) {
    constexpr std::uint32_t kWraps = 0x1C71C71D;
    struct Case {
        const char* name;
        std::uint32_t head;
        std::size_t size;
        point_frame::Summary expected;
    };
    const Case cases[] = {
        {"no data", 7, 0, {0, 0, 0.0f}},
        {"headNum cut short", 7, 3, {0, 0, 0.0f}},
        {"headNum only", 7, 4, {7, 0, 0.0f}},
        {"bodyNum without bodyParam", 0, 12, {0, 9, 0.0f}},
        {"every field", 0, 16, {0, 9, 1.5f}},
        {"every field behind two head points", 2, 34, {2, 9, 1.5f}},
        {"headNum beyond the data", 1000, 16, {1000, 0, 0.0f}},
        {"headNum beyond the frame capacity", 0xFFFFFFFF, 64, {0xFFFFFFFF, 0, 0.0f}},
        {"headNum whose offsets wrap in 32 bits", kWraps, 64, {kWraps, 0, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fields are written even where they lie behind the c.size bytes
        // of data, so that a read past the data shows in the summary.
        Bytes payload(64, 0x11);
        putU32(payload, 0, c.head);
        const std::uint64_t bodyAt = 8 + 9 * std::uint64_t{c.head};
        if (bodyAt + 8 <= payload.size()) {
            putU32(payload, bodyAt, 9);
            putU32(payload, bodyAt + 4, floatBits(1.5f));
        }
        const point_frame::Summary summary =
            point_frame::readSummary(payload.data(), static_cast<std::uint32_t>(c.size));
        EXPECT_EQ(summary.headNum, c.expected.headNum);
        EXPECT_EQ(summary.bodyNum, c.expected.bodyNum);
        EXPECT_EQ(floatBits(summary.bodyParam), floatBits(c.expected.bodyParam));
    }
}

// The same decoding reached the way a render program reaches it: a raw
// mediator sends the payloads, the library fetches and hands out the floats.
class DecodeThroughFetch : public testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which
    // disconnects while the mediator member is still alive.
    void SetUp() override { ASSERT_EQ(mediator.connectRender(), KINECT_OK); }
    void TearDown() override { kinect_disconnect(); }

    struct Decoded {
        std::uint32_t head = 0;
        std::uint32_t body = 0;
        std::vector<float> floats;
    };

    // Fetches one device per payload (dataType 1) and copies each out.
    std::vector<Decoded> fetch(const std::vector<Bytes>& payloads) {
        std::vector<DeviceBlock> blocks;
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            // One digit is appended to eleven zeros, so the serial numbers keep twelve characters
            // for up to ten payloads.
            blocks.push_back({1, "00000000000" + std::to_string(i), 10u + static_cast<unsigned>(i),
                              payloads[i]});
        }
        const Bytes reply = allDevicesReply(blocks);
        // The reply goes out from its own thread because a large one can fill the socket buffers
        // and block until the fetch below reads it. The lambda refers to the local reply, so the
        // join has to come before the return.
        PeerThread sender([&] { mediator.peer().send(reply); });
        std::uint8_t count = 0;
        EXPECT_EQ(kinect_fetch_all_devices_allocated(&count, false), KINECT_OK);
        sender.join();
        // The request is read after the reply was sent; until then its byte waits in the socket.
        EXPECT_EQ(mediator.peer().receive(1), Bytes{1});
        EXPECT_EQ(count, payloads.size());
        // Sized by the fetched count, which stays 0 if the fetch fails before setting it. Callers
        // therefore assert the size before indexing.
        std::vector<Decoded> decoded(count);
        // One buffer, large enough for a full frame, serves every device in turn, so each result
        // is copied out before the next call overwrites it.
        std::vector<float> vertices(6 * std::size_t{KINECT_MAX_FRAME_POINTS});
        for (int i = 0; i < count; ++i) {
            char sn[KINECT_SN_LENGTH];
            std::uint8_t dataType = 0;
            std::uint32_t frameIndex = 0;
            std::uint32_t triangles = 0;
            EXPECT_EQ(kinect_fetch_one_device_allocated(sn, &dataType, &frameIndex,
                                                        &decoded[i].head, vertices.data(),
                                                        &decoded[i].body, &triangles, nullptr, i),
                      KINECT_OK);
            // Body vertices follow the head vertices directly, so one copy of 6 * (head + body)
            // floats takes both: 18 floats for two head points and one body point.
            const std::size_t floats = 6 * (std::size_t{decoded[i].head} + decoded[i].body);
            decoded[i].floats.assign(vertices.begin(),
                                     vertices.begin() + static_cast<std::ptrdiff_t>(floats));
        }
        return decoded;
    }

    RawMediator mediator;
};

TEST_F(DecodeThroughFetch, RunLayoutsPutHeadPointsBeforeBodyPoints) {
    const std::vector<Point> points = samplePoints(3, 41);
    // h = 2, b = 1 written at the offsets the layout gives: bodyNum at 26,
    // bodyParam at 30, the body record at 34.
    Bytes twoAndOne(43, 0);
    putU32(twoAndOne, 0, 2);
    putRecord(twoAndOne, 8, points[0]);
    putRecord(twoAndOne, 17, points[1]);
    putU32(twoAndOne, 26, 1);
    putU32(twoAndOne, 30, floatBits(2.5f));
    putRecord(twoAndOne, 34, points[2]);

    // The second and third payloads carry the same three points, split differently, and must yield
    // the same floats. The first has no points and must still count as a device.
    const std::vector<Decoded> decoded =
        fetch({pointFrame({}, {}), pointFrame({}, points), twoAndOne});
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(decoded[0].head, 0u);
    EXPECT_EQ(decoded[0].body, 0u);
    EXPECT_EQ(decoded[1].head, 0u);
    EXPECT_EQ(decoded[1].body, 3u);
    EXPECT_TRUE(sameBits(decoded[1].floats.data(), expectedVertices(points)));
    EXPECT_EQ(decoded[2].head, 2u);
    EXPECT_EQ(decoded[2].body, 1u);
    EXPECT_TRUE(sameBits(decoded[2].floats.data(), expectedVertices(points)));
}

TEST_F(DecodeThroughFetch, UninterpretedBytesDoNotChangeTheVertices) {
    const std::vector<Point> head = samplePoints(4, 7);
    const std::vector<Point> body = samplePoints(5, 8);
    const Bytes plain = pointFrame(head, body, 0.0f);
    Bytes marked = pointFrame(head, body, 123.0f);
    // Bytes 4 to 7 lie between the head count and the first head record. Together with the other
    // bodyParam and the trailing noise, they are what sets marked apart from plain.
    std::fill(marked.begin() + 4, marked.begin() + 8, 0xFF);
    const Bytes trailing = noise(100, 9);
    marked.insert(marked.end(), trailing.begin(), trailing.end());

    const std::vector<Decoded> decoded = fetch({plain, marked});
    ASSERT_EQ(decoded.size(), 2u);
    for (const Decoded& device : decoded) {
        EXPECT_EQ(device.head, 4u);
        EXPECT_EQ(device.body, 5u);
        EXPECT_TRUE(sameBits(device.floats.data(), expectedVertices(head, body)));
    }
}

TEST_F(DecodeThroughFetch, EveryFieldValueMatchesTheScalarProducts) {
    // An odd head count leaves the body records at an odd offset.
    const std::vector<Point> points = everyFieldValue();
    // The body records start at 16 + 9 * 32767 = 294919. The expected floats come from the unsplit
    // list, so a gap or overlap where the two runs meet would fail the comparison.
    const std::vector<Point> head(points.begin(), points.begin() + 32767);
    const std::vector<Point> body(points.begin() + 32767, points.end());
    const std::vector<Decoded> decoded = fetch({pointFrame(head, body)});
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].head, 32767u);
    EXPECT_EQ(decoded[0].body, 32769u);
    EXPECT_TRUE(sameBits(decoded[0].floats.data(), expectedVertices(points)));
}
