// ROS 2 names, messages in CDR, and Quorlane points as point clouds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ros_cdr.h"
#include "ros_names.h"
#include "ros_points.h"

namespace quorlane::tools::ros {
namespace {

// Each row is checked in both directions. Letters and digits stay as they are, while a space, an
// underscore, 0xff or a zero inside the serial becomes an underscore and two lowercase hex digits:
// the space in "cam 1" is 0x20 and gives "_20". The underscore has to be escaped itself, as "_5f",
// or a name could not be turned back without doubt.
TEST(RosNames, EverySnHasOneNameAndBack) {
    const struct {
        std::string sn;
        std::string name;
    } cases[] = {
        {"000000000001", "sn_000000000001"},
        {std::string("cam 1\0\0\0\0\0\0\0", 12), "sn_cam_201"},
        {"a_b", "sn_a_5fb"},
        {std::string("x\0y", 3), "sn_x_00y"},
        {std::string(12, '\xff'), "sn_" +
                                      [] {
                                          std::string escaped;
                                          for (int i = 0; i < 12; ++i) escaped += "_ff";
                                          return escaped;
                                      }()},
        {"", "sn_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cameraName(c.sn), c.name);
        // Zeros at the end are padding that the name does not carry, so the way back gives the
        // shorter serial: "cam 1" and seven zeros returns as five characters. The zero inside
        // "x\0y" is not at the end and survives as "_00".
        std::string unpadded = c.sn;
        while (!unpadded.empty() && unpadded.back() == '\0') unpadded.pop_back();
        EXPECT_EQ(snFromCameraName(c.name), unpadded) << c.name;
    }
    EXPECT_EQ(pointsTopic("cam 1"), "/quorlane/sn_cam_201/points");
    EXPECT_EQ(ddsTopic(pointsTopic("cam 1")), "rt/quorlane/sn_cam_201/points");
}

// Each name differs from what cameraName writes: no "sn_", an escape cut short, a digit that is
// not hex, uppercase hex, an escape for 0x41 although "A" needs none, 13 characters where a serial
// has 12, an escaped zero at the end, and a bare space. Accepting such a name would give one
// serial two names.
TEST(RosNames, NamesNoSnGivesAreRefused) {
    for (const char* name : {"cam_201", "sn_cam_2", "sn_cam_2g", "sn__2F", "sn__41",
                             "sn_1234567890123", "sn_ab_00", "sn_a b"}) {
        EXPECT_FALSE(snFromCameraName(name)) << name;
    }
}

// Two points of three bytes each, every field's alignment visible.
TEST(RosCdr, PointCloud2HasRosBytes) {
    PointCloud2 cloud;
    cloud.stamp = {1, 2};
    cloud.frameId = "f";
    cloud.height = 1;
    cloud.width = 2;
    cloud.fields = {{"x", 0, PointField::kUint8, 1}};
    cloud.pointStep = 3;
    cloud.rowStep = 6;
    cloud.data = {10, 11, 12, 13, 14, 15};
    cloud.isDense = true;
    // The bytes are written out by hand, so an encoder and a decoder sharing the same mistake
    // cannot pass. Alignment counts from the byte after the four of the encapsulation. A string's
    // length includes its terminating zero, so "f" has length 2, takes 4 + 2 bytes, and needs two
    // of padding before the next 32-bit number.
    const std::vector<std::uint8_t> expected = {
        0, 1, 0, 0,                           // encapsulation: little-endian CDR
        1, 0, 0, 0, 2,   0,  0,  0,           // stamp
        2, 0, 0, 0, 'f', 0,  0,  0,           // frame_id, padded to 4
        1, 0, 0, 0, 2,   0,  0,  0,           // height, width
        1, 0, 0, 0,                           // one field
        2, 0, 0, 0, 'x', 0,  0,  0,           // its name
        0, 0, 0, 0, 2,   0,  0,  0,           // offset, datatype and padding
        1, 0, 0, 0,                           // count
        0, 0, 0, 0,                           // is_bigendian and padding
        3, 0, 0, 0, 6,   0,  0,  0,           // point_step, row_step
        6, 0, 0, 0, 10,  11, 12, 13, 14, 15,  // data
        1};                                   // is_dense
    EXPECT_EQ(encodePointCloud2(cloud), expected);
}

TEST(RosCdr, TfMessageAlignsDoublesToEight) {
    TransformStamped transform;
    transform.stamp = {3, 4};
    transform.parentFrame = "w";
    transform.childFrame = "ab";
    transform.translation = {1.5, 0, 0};
    const std::vector<std::uint8_t> bytes = encodeTfMessage({transform});
    // count 4, stamp 8, "w" 4 + 2, pad 2, "ab" 4 + 3, pad 1 to offset 28, then 7 doubles.
    ASSERT_EQ(bytes.size(), 4u + 28 + 4 + 7 * 8);
    // The second string ends at 27 and is padded to 28, which is no multiple of eight, so four
    // more bytes of padding put the first double at 32. With the encapsulation that is byte 36 of
    // the buffer, an address not aligned for a double, hence the memcpy instead of a cast.
    double x = 0;
    std::memcpy(&x, bytes.data() + 4 + 32, sizeof x);
    EXPECT_EQ(x, 1.5);
    std::string error;
    const auto decoded = decodeTfMessage(bytes.data(), bytes.size(), error);
    ASSERT_TRUE(decoded) << error;
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_EQ((*decoded)[0].childFrame, "ab");
    // The rotation was never set above, so this compares the default of TransformStamped with what
    // came through the message.
    EXPECT_EQ((*decoded)[0].rotation, transform.rotation);
}

// Coordinates are whole millimetres and reach both ends of int16. The damage test counts on this
// cloud's shape: three points of 16 bytes make 48 bytes of data, and the 15 characters of the
// frame id with their zero make 16. Changing the number of points or the frame id moves the
// offsets used there.
PointCloud2 sampleCloud() {
    const KinectPoint points[3] = {{-32768, 32767, 0, {1, 2, 3}},
                                   {1, -1, 2500, {255, 0, 128}},
                                   {-1200, 850, 31999, {9, 8, 7}}};
    return cloudFromRecords(points, 3, {5, 6}, "sn_000000000001");
}

TEST(RosCdr, DecodingGivesTheCloudBack) {
    const PointCloud2 cloud = sampleCloud();
    const std::vector<std::uint8_t> bytes = encodePointCloud2(cloud);
    std::string error;
    const auto decoded = decodePointCloud2(bytes.data(), bytes.size(), error);
    ASSERT_TRUE(decoded) << error;
    EXPECT_EQ(decoded->frameId, cloud.frameId);
    EXPECT_EQ(decoded->stamp.nanosec, 6u);
    ASSERT_EQ(decoded->fields.size(), 4u);
    EXPECT_EQ(decoded->fields[3].name, "rgb");
    EXPECT_EQ(decoded->fields[3].offset, 12u);
    EXPECT_EQ(decoded->data, cloud.data);
    EXPECT_TRUE(decoded->isDense);
}

TEST(RosCdr, EveryTruncationAndDamageIsRefused) {
    const std::vector<std::uint8_t> bytes = encodePointCloud2(sampleCloud());
    std::string error;
    // The loop runs from no bytes at all to one byte short of the whole message, so even a message
    // that lacks only is_dense has to be refused.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        EXPECT_FALSE(decodePointCloud2(bytes.data(), size, error)) << size;
    }
    // The frame_id "sn_000000000001" takes 4 + 16 bytes from offset 12; the
    // data's 48 bytes and is_dense end the message.
    const std::size_t fieldCount = 4 + 8 + 20 + 8;
    // Counted back from the end: is_dense, the 48 bytes of data, then the four bytes of their
    // length. A length of 49 takes is_dense in as data, so the error appears one member later, at
    // is_dense. With 0xff in the highest byte the data itself runs past the end.
    const std::size_t dataLength = bytes.size() - 1 - 48 - 4;
    const struct {
        std::size_t offset;
        std::uint8_t value;
        const char* reason;
    } damage[] = {
        {0, 1, "not plain CDR"},
        {1, 3, "not plain CDR"},
        {12, 0, "header.frame_id: a length of 0"},
        {12 + 4 + 15, 'x', "header.frame_id: no terminating zero"},
        {fieldCount + 3, 0x7f, "fields: "},  // a count in the billions
        {dataLength, 49, "is_dense: past the end"},
        {dataLength + 3, 0xff, "data: past the end"},
    };
    for (const auto& d : damage) {
        // A fresh copy for each row keeps the damage to a single byte. Comparing the reason as
        // well shows that the message was refused at the damaged member and not somewhere else.
        std::vector<std::uint8_t> damaged = bytes;
        damaged[d.offset] = d.value;
        EXPECT_FALSE(decodePointCloud2(damaged.data(), damaged.size(), error)) << d.reason;
        EXPECT_NE(error.find(d.reason), std::string::npos) << error;
    }
}

TEST(RosPoints, RecordsComeBackBitForBit) {
    const PointCloud2 cloud = sampleCloud();
    std::string error;
    // The limit of 1000 is far above the three points, so nothing is thinned and each index still
    // matches its record.
    const auto reading = readCloudPoints(cloud, 1000, error);
    ASSERT_TRUE(reading) << error;
    ASSERT_EQ(reading->points.size(), 3u);
    EXPECT_EQ(int{reading->points[0].x}, -32768);
    EXPECT_EQ(int{reading->points[0].y}, 32767);
    EXPECT_EQ(int{reading->points[2].z}, 31999);
    EXPECT_EQ(std::memcmp(reading->points[1].colour, "\xff\x00\x80", 3), 0);
    // The second point starts at byte 16 and its y is the second float. The record holds y = -1,
    // the cloud holds +0.001 m, and reading negates it once more, so both conversions must keep
    // the same sign rule.
    float y = 0;
    std::memcpy(&y, cloud.data.data() + 16 + 4, sizeof y);
    EXPECT_EQ(y, 0.001f) << "optical y is the decoded y negated";
}

// Every colour byte and the extreme coordinates, decoded as the library
// decodes them, give the cloud their records give.
TEST(RosPoints, DecodedFrameMatchesItsRecords) {
    std::vector<KinectPoint> points;
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        // Even and odd b start from opposite ends: 0 gives -32768, 1 gives 32766, 2 gives -32766.
        // For b = 0 the negated y is 32768, which does not fit and wraps back to -32768 in the
        // cast.
        const auto coordinate = static_cast<std::int16_t>(b % 2 == 0 ? -32768 + b : 32767 - b);
        points.push_back(
            {coordinate,
             static_cast<std::int16_t>(-coordinate),
             static_cast<std::int16_t>(b),
             {byte, static_cast<std::uint8_t>(255 - b), static_cast<std::uint8_t>(b / 2)}});
    }
    // Six floats per point: x, y and z in metres, then red, green and blue scaled from 0..255 to
    // 0..1. The order must match what cloudFromDecodedFrame reads.
    std::vector<float> vertices;
    for (const KinectPoint& p : points) {
        for (const std::int16_t v : {p.x, p.y, p.z})
            vertices.push_back(static_cast<float>(v) * 0.001f);
        for (const std::uint8_t c : p.colour)
            vertices.push_back(static_cast<float>(c) * 0.003921569f);
    }
    KinectDecodedFrame frame{};
    // The 256 points are split into 200 and 56, so the clouds are equal only if the secondary
    // vertices are taken too, directly after the first ones.
    frame.vertexNum = 200;
    frame.secondaryVertexNum = 56;
    frame.vertices = vertices.data();
    EXPECT_EQ(cloudFromDecodedFrame(frame, {5, 6}, "f").data,
              cloudFromRecords(points.data(), points.size(), {5, 6}, "f").data);
    // The counts still say 200 and 56 here. Without vertices they must be ignored and the cloud be
    // empty.
    frame.vertices = nullptr;
    EXPECT_EQ(cloudFromDecodedFrame(frame, {5, 6}, "f").width, 0u);
}

// A cloud of another layout: 20-byte points, z first, rgba as uint32.
PointCloud2 foreignCloud(bool bigEndian, const std::vector<std::array<float, 3>>& xyz) {
    PointCloud2 cloud;
    cloud.height = 1;
    cloud.width = static_cast<std::uint32_t>(xyz.size());
    cloud.fields = {{"z", 0, PointField::kFloat32, 1},
                    {"x", 4, PointField::kFloat32, 1},
                    {"y", 8, PointField::kFloat32, 1},
                    {"rgba", 16, PointField::kUint32, 1}};
    cloud.isBigEndian = bigEndian;
    cloud.pointStep = 20;
    cloud.rowStep = 20 * cloud.width;
    for (const auto& point : xyz) {
        const float values[3] = {point[2], point[0], point[1]};
        std::uint8_t bytes[20] = {};
        std::memcpy(bytes, values, 12);
        const std::uint32_t rgba = 0xff102030u;
        std::memcpy(bytes + 16, &rgba, 4);
        // The values were copied in the order of the machine, taken to be little-endian. Reversing
        // each of the five 4-byte words gives the big-endian form. The fourth word is an unused
        // gap of zeros, which the swap leaves as it is.
        if (bigEndian) {
            for (int word = 0; word < 5; ++word) {
                std::swap(bytes[word * 4], bytes[word * 4 + 3]);
                std::swap(bytes[word * 4 + 1], bytes[word * 4 + 2]);
            }
        }
        cloud.data.insert(cloud.data.end(), bytes, bytes + 20);
    }
    return cloud;
}

TEST(RosPoints, ReadsOtherLayoutsAndCountsWhatItLeavesOut) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each entry is x, y, z in metres. The one with NaN counts as not finite. 40 m and -33 m would
    // be 40000 and -33000 mm, beyond int16, and count as out of range. The first and last remain,
    // and both byte orders must give the same result.
    const std::vector<std::array<float, 3>> xyz = {
        {0.5f, 1.0f, 2.0f}, {nan, 0, 1}, {40.0f, 0, 1}, {0, 0, -33.0f}, {-0.25f, 0, 3}};
    for (const bool bigEndian : {false, true}) {
        std::string error;
        const auto reading = readCloudPoints(foreignCloud(bigEndian, xyz), 100, error);
        ASSERT_TRUE(reading) << error;
        ASSERT_EQ(reading->points.size(), 2u);
        EXPECT_EQ(reading->notFinite, 1u);
        EXPECT_EQ(reading->outOfRange, 2u);
        const KinectPoint first = reading->points[0];
        EXPECT_EQ(int{first.x}, 500);
        EXPECT_EQ(int{first.y}, -1000) << "optical y down is our y up";
        EXPECT_EQ(int{first.z}, 2000);
        EXPECT_EQ(std::memcmp(first.colour, "\x10\x20\x30", 3), 0);
        EXPECT_EQ(int{reading->points[1].x}, -250);
    }
}

TEST(RosPoints, ThinsEvenlyToTheMostPoints) {
    std::vector<std::array<float, 3>> xyz;
    // Each x is the point's own index in millimetres, so the x read back tells which point was
    // kept. For 10 points and a limit of 4, i * 10 / 4 keeps 0, 2, 5 and 7 and leaves out six.
    for (int i = 0; i < 10; ++i) xyz.push_back({0.001f * static_cast<float>(i), 0, 1});
    std::string error;
    const auto reading = readCloudPoints(foreignCloud(false, xyz), 4, error);
    ASSERT_TRUE(reading) << error;
    ASSERT_EQ(reading->points.size(), 4u);
    EXPECT_EQ(reading->thinned, 6u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(int{reading->points[i].x}, i * 10 / 4);
}

TEST(RosPoints, LayoutsWithoutPointsAreRefused) {
    // Two points of 20 bytes, thus 40 bytes of data. The fields stand in the order z, x, y, rgba,
    // which the indices in the cases below rely on.
    const auto base = [] { return foreignCloud(false, {{0, 0, 1}, {0, 0, 2}}); };
    const struct {
        const char* what;
        void (*damage)(PointCloud2&);
        const char* reason;
    } cases[] = {
        {"no z", [](PointCloud2& c) { c.fields.erase(c.fields.begin()); }, "no field z"},
        {"x as float64", [](PointCloud2& c) { c.fields[1].datatype = PointField::kFloat64; },
         "field x has datatype 8"},
        {"y past the point", [](PointCloud2& c) { c.fields[2].offset = 17; }, "does not fit"},
        {"rgba as int8", [](PointCloud2& c) { c.fields[3].datatype = PointField::kInt8; },
         "field rgba has datatype 1"},
        {"data short", [](PointCloud2& c) { c.data.pop_back(); }, "the rows need 40 bytes"},
        {"rows overlap",
         [](PointCloud2& c) {
             // Two rows of one 20-byte point, starting 10 bytes apart, would share bytes. They
             // would end at byte 30 of 40, so the size of the data gives no reason to refuse them
             // and only row_step does.
             c.height = 2;
             c.width = 1;
             c.rowStep = 10;
         },
         "row_step 10 is less"},
        {"width past the data", [](PointCloud2& c) { c.width = 0x10000000; }, "the rows need"},
    };
    for (const auto& c : cases) {
        PointCloud2 cloud = base();
        c.damage(cloud);
        std::string error;
        EXPECT_FALSE(readCloudPoints(cloud, 100, error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }
    PointCloud2 empty = base();
    empty.width = 0;  // rows of no points, far apart, and no data at all
    empty.height = 3;
    // Three rows this far apart would span more than 8 billion bytes, too many for 32 bits. With a
    // width of 0 none of them is needed, so the cloud is accepted and gives no points.
    empty.rowStep = 0xb0000000u;
    empty.data = std::vector<std::uint8_t>();
    std::string error;
    const auto none = readCloudPoints(empty, 100, error);
    ASSERT_TRUE(none) << error;
    EXPECT_TRUE(none->points.empty());
}

// Rotates v by the unit quaternion q (x, y, z, w).
std::array<double, 3> rotate(const std::array<double, 4>& q, const std::array<double, 3>& v) {
    // The matrix is a rotation only while q has length 1. Applying it to points, instead of
    // comparing quaternions, avoids their double sign: q and -q are the same rotation.
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double m[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
            m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

TEST(RosPoints, TransformsPlaceOpticalPointsInAZUpWorld) {
    // A camera 2 m to the right of the room's origin at 1.5 m height, turned
    // 90 degrees so it looks along room +x (forward z toward +x).
    Placement turned;
    // Three rows of four, each with the translation last, so the camera stands at room (2, 1.5,
    // 0.5). Optical (0, 0, 1) picks the third column, room (1, 0, 0), and lands at room (3, 1.5,
    // 0.5). With y and z exchanged that is world (3, 0.5, 1.5).
    turned.rows = {0, 0, 1, 2.0, 0, 1, 0, 1.5, -1, 0, 0, 0.5};
    const struct {
        const char* what;
        Placement placement;
        std::array<double, 3> optical;  // x right, y down, z forward
        std::array<double, 3> world;    // room x, room z, room y
    } cases[] = {
        {"unplaced, forward",
         Placement{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}},
         {0, 0, 1},
         {0, 1, 0}},
        {"unplaced, down", Placement{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}}, {0, 1, 0}, {0, 0, -1}},
        {"unplaced, right", Placement{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}}, {1, 0, 0}, {1, 0, 0}},
        {"turned, forward", turned, {0, 0, 1}, {3.0, 0.5, 1.5}},
        {"turned, right", turned, {1, 0, 0}, {2.0, -0.5, 1.5}},
    };
    for (const auto& c : cases) {
        const auto transform = transformFromPlacement(c.placement, "world", "cam", {});
        ASSERT_TRUE(transform) << c.what;
        const std::array<double, 3> moved = rotate(transform->rotation, c.optical);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(moved[i] + transform->translation[i], c.world[i], 1e-9) << c.what << i;
        }
    }
    // Negating y for the optical axes mirrors once and exchanging y and z for the world mirrors
    // again, so a proper placement ends as a rotation. This one adds a third mirroring, which no
    // quaternion can express, so there is no transform.
    Placement mirrored;
    mirrored.rows = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    EXPECT_FALSE(transformFromPlacement(mirrored, "world", "cam", {}));
}

}  // namespace
}  // namespace quorlane::tools::ros
