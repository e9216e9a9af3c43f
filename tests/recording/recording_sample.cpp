// Writes a recording with our writer for the recording scenarios to damage:
//   recording_sample OUT CAMERAS CHUNKS FRAMES_PER_CHUNK FRAME_BYTES pattern|noise
// The frames go to the cameras in turn, FRAMES_PER_CHUNK to a chunk. Each is
// a well-formed point frame of body points only, whose bytes repeat
// (pattern, LZ4 shrinks them) or do not (noise, LZ4 keeps their size).
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "recording_writer.h"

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: recording_sample OUT CAMERAS CHUNKS FRAMES_PER_CHUNK FRAME_BYTES "
                     "pattern|noise\n";
        return 2;
    }
    const std::size_t cameras = std::stoul(argv[2]);
    const std::size_t chunks = std::stoul(argv[3]);
    const std::size_t perChunk = std::stoul(argv[4]);
    const std::size_t bytes = std::stoul(argv[5]);
    const bool noise = std::string(argv[6]) == "noise";
    try {
        RecordingWriter writer(argv[1], {kRecordingMetadata, {{"program", "recording_sample"}}});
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
