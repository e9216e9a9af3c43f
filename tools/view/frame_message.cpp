/*
 * Builds the message in one buffer sized up front: the header goes to fixed offsets, then each
 * kept point is picked, placed and encoded into the next record. The number of kept head points is
 * known only after that loop, so its field is filled last. Integers are written byte by byte,
 * which keeps the layout independent of the host's byte order.
 */
#include "frame_message.h"

#include <algorithm>
#include <cstring>

#include "point_encoding.h"

namespace quorlane::tools {
namespace {

void putU32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void putF64(std::uint8_t* out, double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

void putPoint(std::uint8_t* out, const KinectPoint& point) {
    const std::int16_t axes[3] = {point.x, point.y, point.z};
    for (std::size_t a = 0; a < 3; ++a) {
        const auto value = static_cast<std::uint16_t>(axes[a]);
        out[2 * a] = static_cast<std::uint8_t>(value);
        out[2 * a + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    std::memcpy(out + 6, point.colour, 3);
}

}  // namespace

std::uint32_t keptPointCount(std::uint32_t count, std::uint32_t maxPoints) {
    return maxPoints == 0 ? count : std::min(count, maxPoints);
}

// The product is taken in 64 bits because i * count can exceed 32. With count 10 and kept 4 the
// positions are 0, 2, 5 and 7. kept must not be 0.
std::uint32_t keptPointIndex(std::uint32_t i, std::uint32_t count, std::uint32_t kept) {
    return static_cast<std::uint32_t>(std::uint64_t{i} * count / kept);
}

std::vector<std::uint8_t> buildFrameMessage(const FrameMessageInput& input) {
    const std::uint32_t count = input.vertices ? input.headPoints + input.bodyPoints : 0;
    const std::uint32_t kept = keptPointCount(count, input.maxPoints);
    // The new bytes are all zero, which pads an SN shorter than 12 characters; a longer one is
    // cut.
    std::vector<std::uint8_t> message(kFrameMessageHeaderSize +
                                      std::size_t{KINECT_POINT_SIZE} * kept);
    std::uint8_t* const head = message.data();
    const char magic[4] = {'Q', 'L', 'V', '1'};
    std::copy(magic, magic + 4, head);
    std::copy_n(input.sn.begin(), std::min(input.sn.size(), kFrameMessageSNSize), head + 4);
    putU32(head + 16, input.frameIndex);
    putU32(head + 20, kept);
    putU32(head + 28, count);
    putF64(head + 32, input.fetchTimeMs);

    std::uint32_t keptHead = 0;
    std::uint8_t* out = head + kFrameMessageHeaderSize;
    for (std::uint32_t i = 0; i < kept; ++i, out += KINECT_POINT_SIZE) {
        const std::uint32_t from = keptPointIndex(i, count, kept);
        // With 4 head points, count 10 and kept 4, positions 0 and 2 are head points, so keptHead
        // ends at 2.
        if (from < input.headPoints) ++keptHead;
        float vertex[6] = {};
        std::memcpy(vertex, input.vertices + std::size_t{from} * 6, sizeof vertex);
        if (input.placement) placePoints(*input.placement, vertex, 1);
        putPoint(out, encodePoint(vertex));
    }
    putU32(head + 24, keptHead);
    return message;
}

}  // namespace quorlane::tools
