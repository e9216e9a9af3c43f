// Writes a recording with our writer for the recording scenarios to damage:
//   recording_sample OUT CAMERAS CHUNKS FRAMES_PER_CHUNK FRAME_BYTES pattern|noise [FORM]
// The frames go to the cameras in turn, FRAMES_PER_CHUNK to a chunk. Each is
// a well-formed point frame of body points only, whose bytes repeat
// (pattern, LZ4 shrinks them) or do not (noise, LZ4 keeps their size); FORM
// is quorlane (the default), ros2 or both; the first camera is placed 2 m
// forward.
//   recording_sample OUT bad-ros2 no-z|short-data|head-past-cloud|not-cdr|nan
// writes a recording in the standard form of one frame whose PointCloud2 (or
// FrameLayout) is wrong in the way named.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "recording_writer.h"
#include "ros_cdr.h"
#include "ros_names.h"

namespace {

using namespace quorlane::recording;

std::vector<std::uint8_t> pointFrame(std::size_t size, std::uint32_t number, bool noise) {
    std::vector<std::uint8_t> frame(size);
    const std::uint32_t head = 0;
    const auto body = static_cast<std::uint32_t>((size - 16) / 9);
    std::memcpy(frame.data(), &head, 4);
    std::memcpy(frame.data() + 8, &body, 4);
    std::uint32_t state = 2463534242u + number;
    for (std::size_t b = 16; b < size; ++b) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        frame[b] = static_cast<std::uint8_t>(noise ? state : b * 7 + number);
    }
    return frame;
}

namespace ros = quorlane::tools::ros;

// The cloud and layout of a frame of 3 head and 2 body points, spoilt as kind says.
Ros2Frame spoiltFrame(const std::string& kind, const RecordedFrame& frame) {
    Ros2Frame messages = ros2Frame(frame);
    std::string error;
    ros::PointCloud2 cloud =
        *ros::decodePointCloud2(messages.cloud.data(), messages.cloud.size(), error);
    ros::FrameLayout layout =
        *ros::decodeFrameLayout(messages.layout.data(), messages.layout.size(), error);
    if (kind == "no-z") cloud.fields.erase(cloud.fields.begin() + 2);
    if (kind == "short-data") cloud.data.resize(cloud.data.size() - 8);
    if (kind == "head-past-cloud") layout.headPoints = 99;
    if (kind == "nan") {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        std::memcpy(cloud.data.data(), &nan, 4);
    }
    messages.cloud = ros::encodePointCloud2(cloud);
    messages.layout = ros::encodeFrameLayout(layout);
    if (kind == "not-cdr") messages.cloud = {1, 2, 3};
    return messages;
}

// A whole file of top-level records, without a summary: the header, the
// metadata naming the form, the schemas, the camera's two channels and the
// frame's two messages.
int writeBadRos2(const std::string& path, const std::string& kind) {
    std::vector<std::uint8_t> data(16 + 5 * 9);
    data[0] = 3;
    data[8 + 3 * 9] = 2;  // bodyNum
    for (std::size_t b = 8; b < data.size(); ++b)
        if (b < 8 + 27 || b >= 16 + 27) data[b] = static_cast<std::uint8_t>(b);
    const std::string sn = "BAD000000001";
    const RecordedFrame frame{sn, 1, 7, 1'700'000'000'000'000'000ULL, data.data(), data.size()};
    const Ros2Frame messages = spoiltFrame(kind, frame);
    Bytes file(std::begin(kMagic), std::end(kMagic));
    ByteWriter out(file);
    writeHeader(out, kRos2Profile, "recording_sample");
    writeMetadata(out, {kRecordingMetadata, {{"program", "recording_sample"}, {kFormKey, "ros2"}}});
    writeSchema(out,
                {1, ros::kFrameLayoutType, ros::kRos2SchemaEncoding, ros::kFrameLayoutDefinition});
    writeSchema(out,
                {2, ros::kPointCloud2Type, ros::kRos2SchemaEncoding, ros::kPointCloud2Definition});
    const StringMap camera{{kSnKey, sn}, {kSnHexKey, snHex(sn)}, {kDataTypeKey, "1"}};
    writeChannel(out, {1, 1, layoutTopic(sn), ros::kCdrEncoding, camera});
    writeChannel(out, {2, 2, ros::pointsTopic(sn), ros::kCdrEncoding, camera});
    writeMessage(out, {1, 7, frame.logTimeNs, frame.logTimeNs, messages.layout.data(),
                       messages.layout.size()});
    writeMessage(out, {2, 7, frame.logTimeNs, frame.logTimeNs, messages.cloud.data(),
                       messages.cloud.size()});
    writeDataEnd(out, 0);
    writeFooter(out, {}, file.size());
    out.raw(kMagic, sizeof kMagic);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[2]) == "bad-ros2") return writeBadRos2(argv[1], argv[3]);
    if (argc != 7 && argc != 8) {
        std::cerr << "usage: recording_sample OUT CAMERAS CHUNKS FRAMES_PER_CHUNK FRAME_BYTES "
                     "pattern|noise [FORM]\n       recording_sample OUT bad-ros2 KIND\n";
        return 2;
    }
    const std::size_t cameras = std::stoul(argv[2]);
    const std::size_t chunks = std::stoul(argv[3]);
    const std::size_t perChunk = std::stoul(argv[4]);
    const std::size_t bytes = std::stoul(argv[5]);
    const bool noise = std::string(argv[6]) == "noise";
    try {
        // The first camera placed, for the standard form's /tf_static.
        RecordingWriter writer(
            argv[1],
            {kRecordingMetadata,
             {{"program", "recording_sample"},
              {kFormKey, argc == 8 ? argv[7] : "quorlane"},
              {kExtrinsicsKey, "{\"SAMPLE100000\": [1,0,0,0, 0,1,0,0, 0,0,1,2, 0,0,0,1]}"}}});
        std::uint32_t number = 0;
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
            for (std::size_t i = 0; i < perChunk; ++i, ++number) {
                const std::string sn = "SAMPLE" + std::to_string(100000 + number % cameras);
                const std::vector<std::uint8_t> data = pointFrame(bytes, number, noise);
                const std::uint64_t logTime = 1'700'000'000'000'000'000ULL + number * 33'000'000ULL;
                (void)writer.write({sn, 1, number, logTime, data.data(), data.size()});
            }
            writer.flushChunk();
        }
        writer.finish();
    } catch (const RecordingError& error) {
        std::cerr << "recording_sample: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
