// Synthetic depth-camera frames for the host programs, tests and benchmarks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

// Where a synthetic camera stands and which room it sees. The pose maps the
// camera's decoded coordinates (x right, y up, z forward, metres) to the
// room's: room = rotation * camera + position. The default pose is the
// room's origin looking along the room's z, the view every frame had before
// cameras could be placed. Cameras of one room seed at one frame index see
// the same room at the same instant; the room seed defaults to the frame's
// seed, so a camera alone sees a room of its own.
struct SceneCamera {
    std::array<double, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major
    std::array<double, 3> position{0, 0, 0};
    std::optional<std::uint32_t> roomSeed;

    bool hasDefaultPose() const;
};

// A 512 x 424 depth-camera scan of a moving figure (head points form the head
// run, every other point the body run) with a box, in front of a floor and a
// wall (and, out of the default view, side walls, a wall behind the camera
// and furniture along them): millimetre coordinates, smooth colours, depth noise growing with
// distance, colour noise and holes. Points are in scan order. A scan of more
// than maxPoints points is thinned evenly to maxPoints (every k-th point,
// for a fractional k), so a smaller frame is a sparser view of the whole
// scene, and a frame regenerated with its own point count is the same frame.
// bodyParam is the figure's sideways position in metres.
// Deterministic in (seed, frameIndex, camera) on every platform; the figure
// moves with frameIndex, the seed draws the noise and holes, and the room seed
// varies the colours, the box, the furniture and the figure's phase.
SceneFrame generateSceneFrame(std::uint32_t seed, std::uint32_t frameIndex, std::uint32_t maxPoints,
                              const SceneCamera& camera = {});

// A frame of pointCount uniformly random point records (incompressible), a
// quarter of them in the head run, in the same payload layout.
SceneFrame generateNoiseFrame(std::uint32_t seed, std::uint32_t pointCount);

}  // namespace quorlane::tools
