/*
 * Reads a recording from front to back, either to sum it up per camera or to write chosen frames
 * as PLY files. Both paths pull frames from a RecordingReader one at a time and keep their counts
 * in a map keyed by the raw SN, so cameras may be interleaved in any way. The summary is printed
 * only after the last frame, while the export writes as it reads. SNs are made printable just for
 * output and file names.
 */
#include "info_and_export.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <vector>

#include "output_paths.h"
#include "ply.h"
#include "program.h"
#include "quorlane.h"
#include "recording_reader.h"
#include "scene_match.h"

namespace quorlane::tools {

namespace {

using recording::openRecording;
using recording::RecordedFrame;
using recording::RecordingError;
using recording::RecordingReader;

// One camera's running totals. An entry is created by the camera's first frame, so frames is at
// least 1 by the time it is printed and can be divided by.
struct CameraCount {
    std::uint8_t dataType = 0;
    std::uint64_t frames = 0;
    std::uint64_t firstNs = 0;
    std::uint64_t lastNs = 0;
    std::uint64_t bytes = 0;
};

double secondsBetween(std::uint64_t first, std::uint64_t last) {
    // The subtraction is unsigned, so last must not be smaller than first. A difference of
    // 1500000000 gives 1.5.
    return static_cast<double>(last - first) / 1e9;
}

// The frame's point count when it is a well-formed point frame.
std::optional<std::uint32_t> pointCount(const RecordedFrame& frame) {
    if (frame.size < KINECT_POINT_FRAME_MIN_SIZE) return std::nullopt;
    std::uint32_t head = 0;
    std::memcpy(&head, frame.data, 4);
    // The head count comes from the frame itself, so it is widened to 64 bits before the
    // multiplication; in 32 bits a huge count could wrap round and pass the size check below.
    const std::uint64_t bodyAt =
        KINECT_HEAD_POINTS_OFFSET + std::uint64_t{KINECT_POINT_SIZE} * head;
    // The body count sits behind the head points, so its place must lie within the frame before it
    // is read.
    if (bodyAt + KINECT_BODY_RUN_HEAD_SIZE > frame.size) return std::nullopt;
    std::uint32_t body = 0;
    std::memcpy(&body, frame.data + bodyAt, 4);
    if (KINECT_POINT_FRAME_SIZE(std::uint64_t{head}, body) > frame.size) return std::nullopt;
    return head + body;
}

std::string fileNameFor(const std::string& sn) {
    std::string name;
    // A slash would split the name into directories, so it is spelled out: A/B becomes A\x2fB.
    for (const char c : printableSN(sn.c_str()))
        name += c == '/' ? std::string("\\x2f") : std::string(1, c);
    return name;
}

// A frame index in as many digits as the largest one has, so that a
// directory listing sorts the files in frame order.
std::string paddedIndex(std::uint32_t index) {
    std::ostringstream text;
    // Ten digits hold the largest 32-bit index, 4294967295. Index 42 becomes 0000000042; unpadded,
    // 10 would be listed before 9.
    text << std::setw(10) << std::setfill('0') << index;
    return text.str();
}

// Whether the file is whole, cut short or damaged past its frames.
std::string stateOf(const RecordingReader& reader) {
    if (reader.cutShort()) return "cut short (read up to its last whole chunk)";
    if (reader.endFault().empty()) return "complete";
    return "damaged past its frames (" + reader.endFault() +
           "; quorlane-record --recover mends it)";
}

}  // namespace

void printInfo(const std::string& path) {
    std::ifstream in = openRecording(path);
    // Stop makes the reader end at a cut, so what came before it can still be summed up.
    RecordingReader reader(in, RecordingReader::OnCut::Stop);
    std::map<std::string, CameraCount> cameras;
    RecordedFrame frame;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t frames = 0;
    while (reader.next(frame)) {
        CameraCount& camera = cameras[frame.sn];
        // The count is tested before it goes up, so just the camera's first frame sets firstNs.
        if (camera.frames++ == 0) camera.firstNs = frame.logTimeNs;
        camera.lastNs = frame.logTimeNs;
        camera.dataType = frame.dataType;
        camera.bytes += frame.size;
        if (frames++ == 0) first = frame.logTimeNs;
        last = frame.logTimeNs;
    }
    // The state and the metadata are asked for after the loop, when the reader has gone through
    // the file. The text is gathered first, so a RecordingError while reading leaves no
    // half-printed summary.
    std::ostringstream out;
    out << std::fixed << std::setprecision(3) << path << ": " << stateOf(reader) << ", "
        << cameras.size() << " camera" << (cameras.size() == 1 ? "" : "s") << ", " << frames
        << " frames, " << secondsBetween(first, last) << " s\n";
    for (const auto& [sn, camera] : cameras) {
        const double seconds = secondsBetween(camera.firstNs, camera.lastNs);
        // N frames span N - 1 intervals: 31 frames over 1 s make 30 fps. A single frame has no
        // duration, and its rate is given as 0 rather than divided by zero.
        const double rate = seconds > 0 ? static_cast<double>(camera.frames - 1) / seconds : 0;
        out << "camera " << printableSN(sn.c_str()) << ": data type " << int{camera.dataType}
            << ", " << camera.frames << " frames, " << seconds << " s, " << std::setprecision(1)
            << rate << " fps, "
            << static_cast<double>(camera.bytes) / static_cast<double>(camera.frames) / 1e6
            << " MB a frame\n"
            << std::setprecision(3);
    }
    for (const recording::Metadata& metadata : reader.metadata())
        for (const auto& [key, value] : metadata.entries)
            out << metadata.name << ": " << key << " = "
                << (key == "extrinsics" ? std::to_string(value.size()) + " bytes" : value) << "\n";
    std::cout << out.str() << std::flush;
}

ExportCount exportPly(const std::string& path, const std::string& dir,
                      const std::optional<std::string>& sn, std::uint64_t every,
                      std::uint64_t maxFiles) {
    std::ifstream in = openRecording(path);
    RecordingReader reader(in);
    std::map<std::string, std::uint64_t> seen;
    ExportCount count;
    RecordedFrame frame;
    while (reader.next(frame)) {
        // Frames carry the SN at its full length, so the one asked for is padded to that length
        // before the comparison.
        if (sn && frame.sn != std::string(PaddedSN(*sn).bytes, KINECT_SN_LENGTH)) continue;
        // Counted per camera, from its first frame: with every at 3, frames 0, 3 and 6 of each
        // camera are due. every must not be 0.
        if (seen[frame.sn]++ % every != 0) continue;
        // Reading goes on past the cap to count what is left out: 5 frames due with a cap of 3
        // give written 3 and beyondCap 2. These frames are not examined, so malformed ones count
        // too.
        if (count.written == maxFiles) {
            ++count.beyondCap;
            continue;
        }
        const std::optional<std::uint32_t> points = pointCount(frame);
        // A skipped frame does not use up the cap, but it has already taken its turn in the
        // every-th count.
        if (!points) {
            std::cerr << "quorlane-record: frame " << frame.frameIndex << " of "
                      << printableSN(frame.sn.c_str()) << " is not a point frame; skipped\n";
            continue;
        }
        const std::vector<float> vertices =
            decodePayload(std::vector<std::uint8_t>(frame.data, frame.data + frame.size));
        const std::string file =
            (std::filesystem::path(dir) /
             (fileNameFor(frame.sn) + "-" + paddedIndex(frame.frameIndex) + ".ply"))
                .string();
        // A failed write ends the export; the files written before it stay.
        if (!writePly(file, vertices.data(), *points))
            throw RecordingError("cannot write " + writeFailure(file));
        ++count.written;
    }
    return count;
}

}  // namespace quorlane::tools
