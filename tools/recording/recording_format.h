// How a recording lays out its frames in MCAP (tools/README.md describes it
// for readers without this code): one channel per camera SN, each message
// one frame's point data as the device built it, the frame index as the
// message's sequence, the time it was received as its log time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mcap_bytes.h"
#include "quorlane.h"

namespace quorlane::recording {

constexpr const char* kProfile = "";  // no robotics profile: our own schema
constexpr const char* kSchemaName = "quorlane.PointFrame";
constexpr const char* kSchemaEncoding = "quorlane.layout";
constexpr const char* kMessageEncoding = "quorlane.point_frame";
constexpr std::uint16_t kSchemaId = 1;
// The schema's data: the layout in words.
extern const char* const kSchemaText;

// What a recording holds at most. The writer keeps to these; a reader
// refuses a file that claims more as damaged, before it allocates anything
// for the claim (tools/README.md gives the numbers).
//
// A frame: the library's frame capacity.
constexpr std::size_t kMostFrameBytes = KINECT_FRAME_CAPACITY;
// Cameras: channel ids are 16 bits and 0 is not used.
constexpr std::size_t kMostCameras = 65535;
// A record's content, and a chunk's records once decompressed. The writer's
// largest records are its chunks: 8 MiB of records and at most one frame
// with its camera's channel past that, about 10.2 MiB; a metadata record
// it refuses past this size. The rest is margin.
constexpr std::uint64_t kMostRecordBytes = 32u << 20;

// Channel metadata keys.
constexpr const char* kSnKey = "sn";               // the SN as printable text
constexpr const char* kSnHexKey = "sn_hex";        // its 12 bytes, 24 hex digits
constexpr const char* kDataTypeKey = "data_type";  // the device's data type, decimal

// Metadata records: the program at the start, the cameras at the end.
constexpr const char* kRecordingMetadata = "quorlane.recording";
constexpr const char* kCamerasMetadata = "quorlane.cameras";

// One camera's frame. data points to size bytes that belong to the caller
// (writing) or to the reader until its next call (reading).
struct RecordedFrame {
    std::string sn;  // 12 raw bytes
    std::uint8_t dataType = 0;
    std::uint32_t frameIndex = 0;
    std::uint64_t logTimeNs = 0;  // nanoseconds since 1970 (UTC)
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// The SN as 24 hex digits, and back; nothing when text is not 24 hex digits.
std::string snHex(const std::string& sn);
bool snFromHex(const std::string& text, std::string& sn);

// The text of a file, for a metadata entry (the extrinsics); empty when it
// cannot be read.
std::string fileText(const std::string& path);

// The time now as a log time.
std::uint64_t logTimeNow();

}  // namespace quorlane::recording
