// Where each camera stands in the room: a rigid placement per SN, read from a
// JSON file, that moves decoded points from the camera's axes into one room
// frame shared by every camera.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quorlane::tools {

// The top three rows of a 4x4 row-major matrix (the fourth row is 0 0 0 1):
// room = M * (x, y, z, 1), in metres.
struct Placement {
    std::array<double, 12> rows{};
};

// Placements by SN.
using Extrinsics = std::map<std::string, Placement>;

// Reads a JSON object whose keys are SNs and whose values are 4x4 matrices,
// either 16 numbers or 4 rows of 4 numbers, row-major:
//   {"000000000001": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]}
// The fourth row must be 0 0 0 1. Nothing, with the reason in error, when the
// text is not such an object.
std::optional<Extrinsics> parseExtrinsics(const std::string& text, std::string& error);

// One such matrix alone, as a placement.
std::optional<Placement> parsePlacement(const std::string& text, std::string& error);

// The whole text of the file at path; nothing, with "PATH: cannot be read" in
// error, when it cannot be read.
std::optional<std::string> readFileText(const std::string& path, std::string& error);

// parseExtrinsics of a file's text; error names the file. An empty path, an
// option not given, gives no placements.
std::optional<Extrinsics> readExtrinsics(const std::string& path, std::string& error);

// Moves count decoded points (six floats each, x, y, z first) in place.
void placePoints(const Placement& placement, float* vertices, std::uint32_t count);

}  // namespace quorlane::tools
