// Checking fetched frames against the synthetic scene: the check of one
// frame. quorlane-render's VerifyWorkers (tools/render/verify_workers.h) runs
// it on worker threads.
#pragma once

#include <cstdint>
#include <vector>

#include "scene.h"

namespace quorlane::tools {

// Decodes a payload the way a render client receives it: six floats per
// point, head points first; millimetres times 0.001f, colour bytes times
// 0.003921569f. Expects a well-formed payload.
std::vector<float> decodePayload(const std::vector<std::uint8_t>& payload);

// True when a fetched frame holds exactly the points that generateSceneFrame
// makes for (seed, frameIndex, camera) cut to the frame's point count, bit
// for bit.
bool matchesScene(std::uint32_t seed, std::uint32_t frameIndex, std::uint32_t vertexNum,
                  std::uint32_t secondaryVertexNum, const float* vertices,
                  const SceneCamera& camera = {});

}  // namespace quorlane::tools
