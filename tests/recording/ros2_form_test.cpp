// Recordings in the standard form: point frames written as PointCloud2 and
// FrameLayout messages come back byte for byte, the file names the channels
// and schemas robotics viewers look for, and clouds that do not make a frame
// are refused with the reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "mcap_file.h"
#include "recording_reader.h"
#include "recording_writer.h"
#include "recovery.h"
#include "ros2_form.h"
#include "ros_cdr.h"
#include "sent_frames.h"

namespace {

using namespace quorlane::recording;
using namespace quorlane::recording::test;
namespace ros = quorlane::tools::ros;

// Appends the value's bytes as they lie in memory, so the little-endian layout of the frames built
// here rests on the machine's own byte order.
void put(Bytes& out, const void* value, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    out.insert(out.end(), bytes, bytes + size);
}

// A point takes 9 bytes: three int16 coordinates, then three colour bytes 40 apart. The colours
// wrap at 256, so colour 200 gives 200, 240, 24.
void putPoint(Bytes& out, std::int16_t x, std::int16_t y, std::int16_t z, std::uint8_t colour) {
    for (const std::int16_t value : {x, y, z}) put(out, &value, 2);
    for (int c = 0; c < 3; ++c) out.push_back(static_cast<std::uint8_t>(colour + 40 * c));
}

// A point frame of head and body points at the ends of int16's range, its
// program's bytes, a bodyParam and bytes after the points.
Bytes pointFrame(std::uint32_t head, std::uint32_t body, std::size_t extra) {
    // Laid out as head count, 4 program bytes, head points, body count, bodyParam, body points,
    // extra bytes: 16 + 9 * (head + body) + extra bytes in all. CloudsThatMakeNoFrameAreRefused
    // slices frames by these offsets, so a change here must be carried over there.
    Bytes frame;
    put(frame, &head, 4);
    for (const std::uint8_t own : {0xde, 0xad, 0xbe, 0xef}) frame.push_back(own);
    // i is unsigned, so the sums wrap and the cast brings them back into int16: x runs -32768,
    // -32767 and so on.
    for (std::uint32_t i = 0; i < head; ++i)
        putPoint(frame, static_cast<std::int16_t>(-32768 + i), 32767, static_cast<std::int16_t>(i),
                 static_cast<std::uint8_t>(i));
    const float bodyParam = 1.25f;
    put(frame, &body, 4);
    put(frame, &bodyParam, 4);
    for (std::uint32_t i = 0; i < body; ++i)
        putPoint(frame, static_cast<std::int16_t>(i * 7 - 3), static_cast<std::int16_t>(-1 - i),
                 1234, static_cast<std::uint8_t>(200 + i));
    for (std::size_t i = 0; i < extra; ++i) frame.push_back(static_cast<std::uint8_t>(i + 1));
    return frame;
}

// Frames of every kind cameras send: split, head or body only, empty, not
// well-formed, and of a camera of data type 0 (whose frames are not read as
// points).
std::vector<Sent> sampleFrames() {
    // Serial numbers are 12 bytes wide; the shorter one is filled up with NULs, which the
    // comparison after reading back includes.
    const std::string one = "000000000001";
    const std::string two = std::string("cam 2") + std::string(7, '\0');
    const std::uint64_t t = 1'700'000'000'000'000'000ULL;
    // 3 head and 2 body points make 61 bytes. Without the last 5, the body count still says 2 but
    // the second body point has only 4 of its 9 bytes.
    Bytes cut = pointFrame(3, 2, 0);
    cut.resize(cut.size() - 5);
    return {
        {one, 1, 10, t, pointFrame(3, 4, 5)},
        {two, 2, 20, t + 1, pointFrame(6, 0, 0)},
        {one, 1, 11, t + 33, pointFrame(0, 5, 0)},
        {two, 2, 21, t + 34, pointFrame(0, 0, 0)},
        {one, 1, 12, t + 66, cut},
        {"000000000003", 0, 30, t + 67, pointFrame(2, 2, 2)},
        {one, 1, 13, t + 99, Bytes{1, 2, 3}},
    };
}

// Row-major 4x4 matrices with the translation at the end of each of the first three rows. The key
// "cam 2" carries no NUL padding, and 000000000003 has no entry, so the three sample cameras yield
// two transforms.
const char* const kExtrinsics =
    "{\"000000000001\": [1,0,0,0, 0,1,0,0, 0,0,1,2.5, 0,0,0,1],"
    " \"cam 2\": [0,0,1,1, 0,1,0,0, -1,0,0,2, 0,0,0,1]}";

// A failed ASSERT leaves only this function, not the test that called it.
void writeFrames(const std::string& path, RecordingForm form, const std::vector<Sent>& frames) {
    RecordingWriter writer(
        path, {kRecordingMetadata,
               {{"program", "test"}, {kFormKey, formName(form)}, {kExtrinsicsKey, kExtrinsics}}});
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Sent& f = frames[i];
        ASSERT_EQ(
            writer.write({f.sn, f.dataType, f.index, f.logTime, f.data.data(), f.data.size()}),
            Written::Frame);
        // Ends a chunk after the third frame, so that longer recordings have frames on both sides
        // of a chunk boundary.
        if (i == 2) writer.flushChunk();
    }
    writer.finish();
}

// Fits only recordings of sampleFrames(), because it expects exactly their three cameras. The
// check is an EXPECT since gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::vector<Sent> readFrames(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    RecordingReader reader(in);
    std::vector<Sent> frames = readAll(reader);
    EXPECT_EQ(reader.cameras().size(), 3u);
    return frames;
}

TEST(RecordingStandardForm, EveryKindOfFrameComesBackByteForByte) {
    const std::vector<Sent> sent = sampleFrames();
    for (const RecordingForm form : {RecordingForm::Ros2, RecordingForm::Both}) {
        SCOPED_TRACE(formName(form));
        const std::string path = tempPath(std::string(formName(form)) + ".mcap");
        writeFrames(path, form, sent);
        expectSame(readFrames(path), sent);
        std::filesystem::remove(path);
    }
}

// The header's profile string, right after the magic, opcode and length.
std::string headerProfile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    // 9 is the opcode byte plus the record's 8-byte length. The profile comes first in the header
    // as a 4-byte length and its text: for "ros2" a 4 at this offset, then the four letters.
    const std::size_t at = sizeof kMagic + 9;
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at, 4);
    return bytes.substr(at + 4, length);
}

TEST(RecordingStandardForm, FileNamesTheChannelsViewersDraw) {
    const std::string path = tempPath("channels.mcap");
    writeFrames(path, RecordingForm::Ros2, sampleFrames());
    EXPECT_EQ(headerProfile(path), "ros2");
    std::ifstream in(path, std::ios::binary);
    const Summary summary = readSummary(in);
    std::set<std::string> topics;
    for (const Channel& channel : summary.channels) {
        topics.insert(channel.topic);
        EXPECT_EQ(channel.messageEncoding, "cdr") << channel.topic;
    }
    // Three cameras with two topics each, and /tf_static. In a topic the space of "cam 2" becomes
    // _20, its hexadecimal code, which gives cam_202; the NUL padding leaves no trace.
    EXPECT_EQ(topics, (std::set<std::string>{
                          "/quorlane/sn_000000000001/points", "/quorlane/sn_000000000001/layout",
                          "/quorlane/sn_cam_202/points", "/quorlane/sn_cam_202/layout",
                          "/quorlane/sn_000000000003/points", "/quorlane/sn_000000000003/layout",
                          "/tf_static"}));
    // Each frame is a cloud and its layout; /tf_static one message.
    EXPECT_EQ(summary.statistics.messageCount, 2 * sampleFrames().size() + 1);
    // Schemas are shared between cameras: one for the clouds, one for the layouts and one for the
    // transforms, however many channels use them.
    EXPECT_EQ(summary.statistics.schemaCount, 3u);
    // Closed before the removal, because Windows does not delete a file that is still open.
    in.close();
    std::filesystem::remove(path);
}

TEST(RecordingStandardForm, OurOwnFormKeepsItsEmptyProfile) {
    const std::string path = tempPath("quorlane.mcap");
    writeFrames(path, RecordingForm::Quorlane, sampleFrames());
    EXPECT_EQ(headerProfile(path), "");
    std::ifstream in(path, std::ios::binary);
    // The temporary summary lives as long as the loop because channels is a data member of it.
    // Through a function returning a reference, that would not hold before C++23.
    for (const Channel& channel : readSummary(in).channels)
        EXPECT_EQ(channel.messageEncoding, kMessageEncoding) << channel.topic;
    in.close();
    std::filesystem::remove(path);
}

TEST(RecordingStandardForm, TfStaticPlacesEveryCameraOfTheExtrinsics) {
    std::string error;
    // The time is in nanoseconds: 5,000,000,123 splits into the 5 s and 123 ns checked below.
    const std::optional<Bytes> message = tfStaticMessage(kExtrinsics, 5'000'000'123ULL, error);
    ASSERT_TRUE(message) << error;
    const auto transforms = ros::decodeTfMessage(message->data(), message->size(), error);
    ASSERT_TRUE(transforms) << error;
    ASSERT_EQ(transforms->size(), 2u);
    const ros::TransformStamped& first = (*transforms)[0];
    EXPECT_EQ(first.parentFrame, "world");
    EXPECT_EQ(first.childFrame, "sn_000000000001");
    EXPECT_EQ(first.stamp.sec, 5);
    EXPECT_EQ(first.stamp.nanosec, 123u);
    // Room z (forward) 2.5 m is world y.
    EXPECT_DOUBLE_EQ(first.translation[0], 0);
    EXPECT_DOUBLE_EQ(first.translation[1], 2.5);
    EXPECT_DOUBLE_EQ(first.translation[2], 0);
    EXPECT_EQ((*transforms)[1].childFrame, "sn_cam_202");
    EXPECT_FALSE(tfStaticMessage("", 0, error));
    // The first row has length 2, so the matrix would stretch x as well as turn, which no rigid
    // transform does.
    EXPECT_FALSE(tfStaticMessage("{\"x\": [2,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]}", 0, error));
    EXPECT_NE(error.find("not rigid"), std::string::npos) << error;
}

TEST(RecordingStandardForm, WriterRefusesExtrinsicsThatGiveNoTransforms) {
    const std::string path = tempPath("bad.mcap");
    // The constructor itself throws, so bad extrinsics are found before a frame is written.
    EXPECT_THROW(RecordingWriter(path, {kRecordingMetadata,
                                        {{kFormKey, "ros2"}, {kExtrinsicsKey, "not json"}}}),
                 RecordingError);
    // Does not fail if the refused writer left no file behind.
    std::filesystem::remove(path);
}

// The messages of a frame of 3 head and 2 body points, with a change made.
struct Spoilt {
    const char* name;
    // Changes the decoded messages in place. A plain function pointer is enough as long as the
    // lambdas capture nothing.
    void (*spoil)(ros::PointCloud2&, ros::FrameLayout&);
    // A piece of the expected reason, searched for within the whole text.
    const char* fault;
};

TEST(RecordingStandardForm, CloudsThatMakeNoFrameAreRefused) {
    const Bytes data = pointFrame(3, 2, 1);
    const Ros2Frame good = ros2Frame({"000000000001", 1, 7, 1000, data.data(), data.size()});
    // The good cloud has 3 + 2 = 5 points, so a head count of 6 is the first that cannot fit. An x
    // of 4 bytes at offset 14 would end at byte 18, beyond the point.
    const Spoilt cases[] = {
        {"no z",
         [](ros::PointCloud2& c, ros::FrameLayout&) { c.fields.erase(c.fields.begin() + 2); },
         "no field z"},
        {"data short of its rows",
         [](ros::PointCloud2& c, ros::FrameLayout&) { c.data.resize(40); }, "the rows need"},
        {"x past the point",
         [](ros::PointCloud2& c, ros::FrameLayout&) { c.fields[0].offset = 14; }, "does not fit"},
        {"NaN",
         [](ros::PointCloud2& c, ros::FrameLayout&) {
             // x is the first field of the first point, so it starts at byte 0 of the data.
             const float nan = std::numeric_limits<float>::quiet_NaN();
             std::memcpy(c.data.data(), &nan, 4);
         },
         "not int16 millimetres"},
        {"40 m away",
         [](ros::PointCloud2& c, ros::FrameLayout&) {
             // z follows the floats x and y, at byte 8. 40 m is 40,000 mm, above int16's 32,767.
             const float far = 40.0f;
             std::memcpy(c.data.data() + 8, &far, 4);
         },
         "not int16 millimetres"},
        {"head past the cloud", [](ros::PointCloud2&, ros::FrameLayout& l) { l.headPoints = 6; },
         "a layout of 6 head points for a cloud of 5"},
        {"points for a frame of none",
         [](ros::PointCloud2&, ros::FrameLayout& l) { l.isPointFrame = false; },
         "for a frame that holds none"},
    };
    for (const Spoilt& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // Decoded afresh for each case, so that no change carries over into the next.
        ros::PointCloud2 cloud =
            *ros::decodePointCloud2(good.cloud.data(), good.cloud.size(), error);
        ros::FrameLayout layout =
            *ros::decodeFrameLayout(good.layout.data(), good.layout.size(), error);
        c.spoil(cloud, layout);
        const Bytes bytes = ros::encodePointCloud2(cloud);
        Bytes frame;
        // The cloud goes in encoded but the layout decoded, so only the cloud is encoded again. An
        // empty result means success; otherwise it is the reason.
        const std::string fault = frameFromRos2(bytes.data(), bytes.size(), &layout, frame);
        EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    }
    // Shorter than the 4-byte header that opens every CDR message.
    const Bytes notCdr{1, 2, 3};
    Bytes frame;
    EXPECT_NE(frameFromRos2(notCdr.data(), notCdr.size(), nullptr, frame).find("not a PointCloud2"),
              std::string::npos);
    // The unspoilt messages make the frame again; the cloud alone a frame of
    // head points.
    std::string error;
    const auto layout = ros::decodeFrameLayout(good.layout.data(), good.layout.size(), error);
    // The layout brings back what a cloud has no place for: the program bytes, the split into head
    // and body, bodyParam and the extra byte.
    ASSERT_EQ(frameFromRos2(good.cloud.data(), good.cloud.size(), &*layout, frame), "");
    EXPECT_EQ(frame, data);
    ASSERT_EQ(frameFromRos2(good.cloud.data(), good.cloud.size(), nullptr, frame), "");
    // Its 5 points as head points, no program bytes, no body run.
    Bytes expected{5, 0, 0, 0, 0, 0, 0, 0};
    // Skips the head count and program bytes, then takes 3 head points of 9 bytes, 27 in all.
    expected.insert(expected.end(), data.begin() + 8, data.begin() + 8 + 27);
    // Steps over the body count and bodyParam, and leaves off the one extra byte: 18 bytes remain,
    // the 2 body points.
    expected.insert(expected.end(), data.begin() + 8 + 27 + 8, data.end() - 1);
    // A body count of 0 and a bodyParam of 0.
    expected.insert(expected.end(), 8, 0);
    EXPECT_EQ(frame, expected);
}

// A file cut in its summary mends into the standard form again, every frame
// kept byte for byte.
TEST(RecordingStandardForm, CutFileMendsIntoTheSameForm) {
    const std::string path = tempPath("cut.mcap");
    const std::string mended = tempPath("mended.mcap");
    const std::vector<Sent> sent = sampleFrames();
    writeFrames(path, RecordingForm::Ros2, sent);
    // MCAP's closing magic (8 bytes) and footer record (29) make 37, so cutting 40 also takes the
    // last 3 bytes of the record before them.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 40);
    const Recovered recovered = recoverRecording(path, mended);
    // Not complete even though every frame is kept: the flag tells of the file's end, the count
    // below of the frames.
    EXPECT_FALSE(recovered.complete);
    EXPECT_EQ(recovered.framesKept, sent.size());
    EXPECT_EQ(headerProfile(mended), "ros2");
    const std::vector<Sent> got = readFrames(mended);
    // Must stop the test on a mismatch, since the loop indexes both lists by got's size.
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, sent[i].data) << i;
    std::filesystem::remove(path);
    std::filesystem::remove(mended);
}

// Each camera takes two channels and /tf_static one: the channel ids run out
// at 32,767 cameras, and the next is refused with that number.
TEST(RecordingStandardForm, CamerasPastTheChannelIdsAreRefused) {
    const std::string path = tempPath("cameras.mcap");
    // Read as a head count these bytes would announce 67,305,985 points, so this is no well-formed
    // point frame; it still has to be written.
    const std::uint8_t data[4] = {1, 2, 3, 4};
    const auto frameOf = [&](std::size_t camera) {
        std::string sn = std::to_string(camera);
        // Pads to 12 digits, so 40000 becomes 000000040000. A number of more than 12 digits would
        // make the count wrap.
        sn.insert(0, 12 - sn.size(), '0');
        return RecordedFrame{sn, 1, 0, 1000 + camera, data, sizeof data};
    };
    {
        RecordingWriter writer(
            path, {kRecordingMetadata, {{kFormKey, "ros2"}, {kExtrinsicsKey, kExtrinsics}}});
        // Ids are 16 bits wide and 0 is not used, which leaves 65,535: one for /tf_static and two
        // each for (65,535 - 1) / 2 = 32,767 cameras.
        ASSERT_EQ(writer.mostCameras(), 32767u);
        for (std::size_t camera = 0; camera < writer.mostCameras(); ++camera)
            ASSERT_EQ(writer.write(frameOf(camera)), Written::Frame) << camera;
        // The loop used the numbers 0 to 32766, so 40000 is a new camera that would need channels
        // of its own.
        EXPECT_EQ(writer.write(frameOf(40000)), Written::CameraRefused);
        EXPECT_EQ(cameraRefusedText("000000040000", writer.mostCameras()),
                  "camera 000000040000 not recorded: the recording holds 32767 cameras, as many "
                  "as MCAP's channel ids allow");
        writer.finish();
    }
    std::ifstream in(path, std::ios::binary);
    const Summary summary = readSummary(in);
    EXPECT_EQ(summary.channels.size(), 65535u);
    // As many channels as the highest id: none was skipped, and the refused camera took none.
    EXPECT_EQ(summary.channels.back().id, 65535u);
    // Reading the summary may leave state bits set, and seekg does not move a stream that has
    // failed.
    in.clear();
    in.seekg(0);
    RecordingReader reader(in);
    RecordedFrame frame;
    std::size_t frames = 0;
    while (reader.next(frame)) ++frames;
    EXPECT_EQ(frames, 32767u);
    in.close();
    std::filesystem::remove(path);
}

}  // namespace
