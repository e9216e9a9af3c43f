// A quick look at point clouds: a perspective splat written as a PNG picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorlane::tools {

constexpr int kSplatWidth = 1024;
constexpr int kSplatHeight = 848;

struct SplatCloud {
    const float* vertices = nullptr;  // six floats per point: x, y, z in metres, colours 0..1
    std::uint32_t pointCount = 0;
};

// Draws every cloud as seen from a camera at the origin looking along +z with
// y up (a depth camera's own view), zoomed to fit all points in front of it,
// nearer points over farther ones. With tint, each cloud is mixed with a
// colour of its own so that devices can be told apart. Writes an RGB PNG of
// kSplatWidth x kSplatHeight; false with a message in error on failure.
bool writeSplatPng(const std::string& path, const std::vector<SplatCloud>& clouds, bool tint,
                   std::string& error);

}  // namespace quorlane::tools
