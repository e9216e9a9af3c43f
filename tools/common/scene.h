// Synthetic depth-camera frames for the host programs, tests and benchmarks.
#pragma once

#include <cstdint>
#include <vector>

namespace quorlane::tools {

// The depth image that generateSceneFrame scans.
constexpr std::uint32_t kSceneWidth = 512;
constexpr std::uint32_t kSceneHeight = 424;
// A good default for maxPoints: about 1.8 MB of payload.
constexpr std::uint32_t kDefaultScenePoints = 200000;

// One frame payload: u32 headNum, u32 0, headNum 9-byte point records, u32
// bodyNum, float32 bodyParam, bodyNum point records. A record is int16 x, y, z
// in millimetres (little-endian) and three colour bytes.
struct SceneFrame {
    std::vector<std::uint8_t> payload;
    std::uint32_t headNum = 0;
    std::uint32_t bodyNum = 0;
};

// A 512 x 424 depth-camera scan of a moving figure (head points form the head
// run, every other point the body run) with a box, in front of a floor and a
// wall: millimetre coordinates, smooth colours, depth noise growing with
// distance, colour noise and holes. Points are in scan order. A scan of more
// than maxPoints points is thinned evenly to maxPoints (every k-th point,
// for a fractional k), so a smaller frame is a sparser view of the whole
// scene, and a frame regenerated with its own point count is the same frame.
// bodyParam is the figure's sideways position in metres.
// Deterministic in (seed, frameIndex) on every platform; the figure moves
// with frameIndex, and the seed also varies the colours and the box.
SceneFrame generateSceneFrame(std::uint32_t seed, std::uint32_t frameIndex,
                              std::uint32_t maxPoints);

// A frame of pointCount uniformly random point records (incompressible), a
// quarter of them in the head run, in the same payload layout.
SceneFrame generateNoiseFrame(std::uint32_t seed, std::uint32_t pointCount);

}  // namespace quorlane::tools
