// Wire layouts of the Quorlane protocol: sizes, offsets, codes, and the
// little-endian byte helpers every message is read and written through.
// Where the public header names a value too, a static_assert ties the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quorlane.h"

namespace quorlane::wire {

constexpr std::uint32_t kFrameCapacity = KINECT_FRAME_CAPACITY;
constexpr std::size_t kSnLength = KINECT_SN_LENGTH;

// Client hello, client to mediator once after connecting.
namespace hello {
constexpr std::size_t kSize = 14;
constexpr std::size_t kClientType = 0;
constexpr std::size_t kDataType = 1;
constexpr std::size_t kDeviceSn = 2;
static_assert(kSize == kDeviceSn + kSnLength, "the hello ends with the SN");
}  // namespace hello

enum class KinectClientType : std::uint8_t { Device = 1, Render = 2 };
static_assert(static_cast<int>(KinectClientType::Device) == KINECT_CLIENT_DEVICE, "device type");
static_assert(static_cast<int>(KinectClientType::Render) == KINECT_CLIENT_RENDER, "render type");

// Frame header, device to mediator in front of every payload.
namespace frame_header {
constexpr std::size_t kSize = 12;
constexpr std::uint8_t kSync = 0x7F;
constexpr std::size_t kSync0 = 0;
constexpr std::size_t kSync1 = 1;
constexpr std::size_t kCompressMethod = 2;
constexpr std::size_t kDataSize = 3;
constexpr std::size_t kFrameIndex = 7;
constexpr std::size_t kFiller = 11;
}  // namespace frame_header

enum CompressMethod : std::uint8_t { kCompressNone = 0, kCompressLz4 = 1 };

// KinectFrameInfo, the block in front of each payload of the all-devices reply.
namespace frame_info {
constexpr std::size_t kSize = 21;
constexpr std::size_t kDataType = 0;
constexpr std::size_t kDeviceSn = 1;
constexpr std::size_t kDataSize = 13;
constexpr std::size_t kFrameIndex = 17;
static_assert(kSize == sizeof(KinectDeviceFrame::frameInfo),
              "the mediator's record holds the block whole");
static_assert(kDataSize == kDeviceSn + kSnLength, "the SN field is the SN length");
static_assert(kSize == kFrameIndex + sizeof(std::uint32_t), "the block ends with frameIndex");
}  // namespace frame_info

// The render extension: the request in a render hello, the grant block of
// the first reply, and the as-sent blocks.
namespace extension {
constexpr std::uint32_t kKnownOptions = KINECT_RENDER_NEW_FRAMES_ONLY | KINECT_RENDER_AS_SENT;
constexpr char kTag[] = KINECT_RENDER_EXTENSION_TAG;
constexpr std::uint32_t kGrantMark = KINECT_RENDER_GRANT_MARK;
constexpr std::uint32_t kLz4Flag = KINECT_AS_SENT_LZ4;
static_assert(sizeof kTag == kSnLength + 1, "the tag fills the SN field");
static_assert(kKnownOptions <= 0xFF, "the options fit the hello's dataType byte");
static_assert(kGrantMark > kFrameCapacity && (kLz4Flag & kFrameCapacity) == 0,
              "no plain block's dataSize looks like the grant or the LZ4 flag");
}  // namespace extension

// KinectMsgType, the one-byte command of a render client.
enum class KinectMsgType : std::uint8_t {
    FetchAllDevices = 1,
    QueryAvailableDevices = 2,
    BindDevice = 3,
    UnbindDevice = 4,
};
static_assert(static_cast<int>(KinectMsgType::FetchAllDevices) == KINECT_CMD_FETCH_ALL_DEVICES,
              "fetch command");
static_assert(static_cast<int>(KinectMsgType::QueryAvailableDevices) ==
                  KINECT_CMD_QUERY_AVAILABLE_DEVICES,
              "query command");
static_assert(static_cast<int>(KinectMsgType::BindDevice) == KINECT_CMD_BIND_DEVICE,
              "bind command");
static_assert(static_cast<int>(KinectMsgType::UnbindDevice) == KINECT_CMD_UNBIND_DEVICE,
              "unbind command");

// Point frame payload: two counted runs of 9-byte point records, laid out by
// the public header's records.
namespace point_frame {
constexpr std::size_t kHeadNum = offsetof(KinectPointFrameHead, headNum);
constexpr std::size_t kHeadPoints = KINECT_HEAD_POINTS_OFFSET;
constexpr std::size_t kRunHeader = KINECT_BODY_RUN_HEAD_SIZE;  // bodyNum and bodyParam
constexpr std::size_t kBodyParam = offsetof(KinectBodyRunHead, bodyParam);
constexpr std::size_t kMinSize = KINECT_POINT_FRAME_MIN_SIZE;
constexpr std::size_t kRecordSize = KINECT_POINT_SIZE;
constexpr std::size_t kX = offsetof(KinectPoint, x);
constexpr std::size_t kY = offsetof(KinectPoint, y);
constexpr std::size_t kZ = offsetof(KinectPoint, z);
constexpr std::size_t kColour = offsetof(KinectPoint, colour);
constexpr std::size_t kFloatsPerVertex = 6;
constexpr float kMetresPerMillimetre = 0.001f;
constexpr float kColourScale = 0.003921569f;
static_assert(kFloatsPerVertex * sizeof(float) == 24, "24 bytes of floats per point");
}  // namespace point_frame

inline std::uint32_t readU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::int16_t readI16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | p[1] << 8));
}

inline float readF32(const std::uint8_t* p) {
    std::uint32_t bits = readU32(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline void writeU32(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
    p[2] = static_cast<std::uint8_t>(value >> 16);
    p[3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace quorlane::wire
