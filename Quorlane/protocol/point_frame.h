// The point frame payload: walking its two runs and decoding point records
// into floats. Pure functions over bytes, shared by the render side, the
// mediator's log lines, the fuzzers and the benchmarks.
#pragma once

#include <cstdint>

namespace quorlane::point_frame {

// Decodes count 9-byte point records of payload, starting at byte offset,
// into 6 floats each at dst. Returns offset + 9 * count.
std::uint32_t decodeRun(float* dst, std::uint32_t count, const std::uint8_t* payload,
                        std::int32_t offset);

// Decodes both runs of a payload that measure() found well-formed with these
// counts: 6 * (headNum + bodyNum) floats at dst, head points first.
void decodeFrame(float* dst, const std::uint8_t* payload, std::uint32_t headNum,
                 std::uint32_t bodyNum);

// The two run lengths of a payload of size bytes. Returns false when the
// payload is not well-formed: shorter than 16 bytes, or with counts that reach
// past its end.
bool measure(const std::uint8_t* payload, std::uint32_t size, std::uint32_t* headNum,
             std::uint32_t* bodyNum);

// The three fields the mediator logs; a field that does not lie inside the
// size bytes of the payload reads as 0.
struct Summary {
    std::uint32_t headNum = 0;
    std::uint32_t bodyNum = 0;
    float bodyParam = 0.0f;
};
Summary readSummary(const std::uint8_t* payload, std::uint32_t size);

}  // namespace quorlane::point_frame
