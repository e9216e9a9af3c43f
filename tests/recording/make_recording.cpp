// Writes a recording with our writer for the scenarios that need many
// cameras or many frames without running cameras:
//   make_recording FILE CAMERAS FRAMES_EACH
// Camera n (from 1) has the SN n in twelve digits; each frame is a point
// frame of one point, the frames 1 ms apart, camera after camera.
#include <cstdint>
#include <iostream>
#include <string>

#include "quorlane.h"
#include "recording_writer.h"

namespace {

using namespace quorlane::recording;

// One head point and no body point.
Bytes onePointFrame(std::uint32_t index) {
    Bytes frame(KINECT_POINT_FRAME_SIZE(1, 0), 0);
    frame[0] = 1;  // the head's point count, little-endian
    for (std::size_t b = 0; b < KINECT_POINT_SIZE; ++b)
        frame[KINECT_HEAD_POINTS_OFFSET + b] = static_cast<std::uint8_t>(index + b);
    return frame;
}

std::string snOf(unsigned long camera) {
    const std::string digits = std::to_string(camera);
    return std::string(KINECT_SN_LENGTH - digits.size(), '0') + digits;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: make_recording FILE CAMERAS FRAMES_EACH\n";
        return 2;
    }
    const unsigned long cameras = std::stoul(argv[2]);
    const unsigned long frames = std::stoul(argv[3]);
    try {
        RecordingWriter writer(argv[1], {kRecordingMetadata, {{"program", "make_recording"}}});
        std::uint64_t logTime = 1'700'000'000'000'000'000ULL;
        for (unsigned long camera = 1; camera <= cameras; ++camera) {
            for (std::uint32_t index = 0; index < frames; ++index, logTime += 1'000'000) {
                const Bytes frame = onePointFrame(index);
                writer.write({snOf(camera), 1, index, logTime, frame.data(), frame.size()});
            }
        }
        writer.finish();
    } catch (const RecordingError& error) {
        std::cerr << "make_recording: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
