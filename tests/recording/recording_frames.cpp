// Prints what our reader finds in a recording, one line per frame, for the
// recording scenarios to compare with other readers and other recordings:
//   frame SN_HEX INDEX LOG_TIME SIZE CRC32 CRC32_WITH_BODY_PARAM_0
// then "cut_short 0|1". --stop-at-cut reads a cut file up to its last whole
// chunk; --write N FILE writes the bytes of frame N (from 0) to FILE.
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "mcap_bytes.h"
#include "recording_reader.h"

namespace {

using namespace quorlane::recording;

// The CRC of a point frame with its bodyParam set to 0, as a fetch
// re-encodes it; the plain CRC when it is no well-formed point frame.
std::uint32_t crcWithoutBodyParam(const RecordedFrame& frame) {
    Bytes bytes(frame.data, frame.data + frame.size);
    if (bytes.size() >= 16) {
        std::uint32_t head = 0;
        std::memcpy(&head, bytes.data(), 4);
        const std::uint64_t paramAt = 8 + 9 * std::uint64_t{head} + 4;
        if (paramAt + 4 <= bytes.size()) std::memset(bytes.data() + paramAt, 0, 4);
    }
    return crc32Of(bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << "usage: recording_frames FILE [--stop-at-cut] [--write N OUT]\n";
        return 2;
    }
    bool stopAtCut = false;
    long writeIndex = -1;
    std::string writePath;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--stop-at-cut") stopAtCut = true;
        if (args[i] == "--write" && i + 2 < args.size()) {
            writeIndex = std::stol(args[i + 1]);
            writePath = args[i + 2];
        }
    }
    try {
        std::ifstream in(args[0], std::ios::binary);
        RecordingReader reader(
            in, stopAtCut ? RecordingReader::OnCut::Stop : RecordingReader::OnCut::Fail);
        RecordedFrame frame;
        for (long n = 0; reader.next(frame); ++n) {
            std::cout << "frame " << snHex(frame.sn) << " " << frame.frameIndex << " "
                      << frame.logTimeNs << " " << frame.size << " "
                      << crc32Of(frame.data, frame.size) << " " << crcWithoutBodyParam(frame)
                      << "\n";
            if (n == writeIndex) {
                std::ofstream out(writePath, std::ios::binary);
                out.write(reinterpret_cast<const char*>(frame.data),
                          static_cast<std::streamsize>(frame.size));
            }
        }
        std::cout << "cut_short " << (reader.cutShort() ? 1 : 0) << "\n";
    } catch (const RecordingError& error) {
        std::cerr << "recording_frames: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
