// The binary WebSocket message that carries one camera's frame to the page:
// a small little-endian header, then the points in the device's 9-byte
// records (int16 x, y, z in millimetres, three colour bytes).
//
//   offset  0  4 bytes   "QLV1"
//   offset  4  12 bytes  SN, padded with zero bytes
//   offset 16  u32       frame index
//   offset 20  u32       points in this message
//   offset 24  u32       of them head points (they come first)
//   offset 28  u32       points in the fetched frame, before thinning
//   offset 32  f64       fetch time, milliseconds since the Unix epoch
//   offset 40            the points
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "extrinsics.h"

namespace quorlane::tools {

constexpr std::size_t kFrameMessageHeaderSize = 40;
constexpr std::size_t kFrameMessageSNSize = 12;

// Points kept of count when at most maxPoints may stay (0: no limit).
std::uint32_t keptPointCount(std::uint32_t count, std::uint32_t maxPoints);

// The scan position of the i-th kept point when kept of count stay: every
// k-th point for a fractional k = count / kept, over the whole scan.
std::uint32_t keptPointIndex(std::uint32_t i, std::uint32_t count, std::uint32_t kept);

struct FrameMessageInput {
    std::string sn;
    std::uint32_t frameIndex = 0;
    const float* vertices = nullptr;  // six floats per point, head points first
    std::uint32_t headPoints = 0;
    std::uint32_t bodyPoints = 0;
    double fetchTimeMs = 0;
    std::uint32_t maxPoints = 0;           // 0: every point
    const Placement* placement = nullptr;  // null: the camera's own axes
};

// The message of one frame: thinned, placed in the room, then encoded.
std::vector<std::uint8_t> buildFrameMessage(const FrameMessageInput& input);

}  // namespace quorlane::tools
