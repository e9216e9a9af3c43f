// Point clouds as PLY files: x, y, z in metres and red, green, blue bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorlane::tools {

// Writes pointCount decoded vertices (six floats each: x, y, z in metres,
// colours in 0..1) as binary little-endian PLY with float x, y, z and uchar
// red, green, blue. false when the file could not be written.
bool writePly(const std::string& path, const float* vertices, std::uint32_t pointCount);

struct PlyPoints {
    std::vector<float> xyz;         // three per point, metres
    std::vector<std::uint8_t> rgb;  // three per point; grey when the file has no colours
};

// Reads the vertex element of a PLY file, ASCII or binary little-endian, with
// any scalar property types. The vertex element must come first. false with a
// message in error when the file is not such a PLY file.
bool readPly(const std::string& path, PlyPoints& points, std::string& error);

// A frame payload holding up to maxPoints of the points, all in the body run,
// in millimetres (rounded, clamped to 16 bits).
std::vector<std::uint8_t> payloadFromPly(const PlyPoints& points, std::uint32_t maxPoints);

}  // namespace quorlane::tools
