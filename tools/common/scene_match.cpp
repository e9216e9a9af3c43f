/*
 * Regenerates the expected payload from the scene's seed and frame index, decodes it and compares
 * the floats with those a caller received. Both public functions decode through the same helper,
 * so a frame is checked with the same arithmetic that decodes a payload. The comparison stops at
 * the first difference.
 */
#include "scene_match.h"

#include <algorithm>
#include <cstring>

#include "scene.h"

namespace quorlane::tools {
namespace {

// Assembled byte by byte, so neither host byte order nor alignment matters; the body count follows
// 9-byte records and can sit at an odd offset.
std::uint32_t readU32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Returns the position after the last float written, which lets the body run continue right behind
// the head run.
float* decodeRun(const std::uint8_t* records, std::uint32_t count, float* out) {
    for (std::uint32_t i = 0; i < count; ++i, records += 9) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const auto bits =
                static_cast<std::uint16_t>(records[2 * axis] | records[2 * axis + 1] << 8);
            *out++ = static_cast<float>(static_cast<std::int16_t>(bits)) * 0.001f;
        }
        for (int channel = 6; channel < 9; ++channel)
            *out++ = static_cast<float>(records[channel]) * 0.003921569f;
    }
    return out;
}

}  // namespace

std::vector<float> decodePayload(const std::vector<std::uint8_t>& payload) {
    const std::uint32_t headNum = readU32(payload.data());
    // With headNum 2 the body's counts start at byte 26 and its records at 34.
    const std::uint8_t* body = payload.data() + 8 + std::size_t{9} * headNum;
    const std::uint32_t bodyNum = readU32(body);
    std::vector<float> vertices(std::size_t{6} * (headNum + bodyNum));
    float* out = decodeRun(payload.data() + 8, headNum, vertices.data());
    decodeRun(body + 8, bodyNum, out);
    return vertices;
}

bool matchesScene(std::uint32_t seed, std::uint32_t frameIndex, std::uint32_t vertexNum,
                  std::uint32_t secondaryVertexNum, const float* vertices,
                  const SceneCamera& camera) {
    const SceneFrame expected =
        generateSceneFrame(seed, frameIndex, vertexNum + secondaryVertexNum, camera);
    // Also rejects a total larger than the full scan holds, and must precede the offsets below,
    // which rely on vertexNum.
    if (expected.headNum != vertexNum || expected.bodyNum != secondaryVertexNum) return false;
    // Decodes in slices to stay in the cache rather than allocating the whole frame.
    const std::uint8_t* payload = expected.payload.data();
    const std::uint8_t* runs[2] = {payload + 8, payload + 16 + std::size_t{9} * vertexNum};
    const std::uint32_t counts[2] = {vertexNum, secondaryVertexNum};
    float slice[6 * 256];
    for (int run = 0; run < 2; ++run) {
        for (std::uint32_t done = 0; done < counts[run];) {
            // A run of 600 points goes in slices of 256, 256 and 88.
            const std::uint32_t part = std::min<std::uint32_t>(256, counts[run] - done);
            decodeRun(runs[run] + std::size_t{9} * done, part, slice);
            // Compares bits, so 0.0f and -0.0f would differ.
            if (std::memcmp(slice, vertices, sizeof(float) * 6 * part) != 0) return false;
            vertices += std::size_t{6} * part;
            done += part;
        }
    }
    return true;
}

}  // namespace quorlane::tools
