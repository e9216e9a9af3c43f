// A synthetic camera's pose from the command line: a 4x4 matrix in a JSON
// file, or the short form x,y,z,yaw,pitch,roll.
#pragma once

#include <optional>
#include <string>

#include "extrinsics.h"
#include "scene.h"

namespace quorlane::tools {

// The pose of a placement whose rotation is rigid (orthonormal, no mirror);
// nothing, with the reason in error, otherwise.
std::optional<SceneCamera> cameraFromPlacement(const Placement& placement, std::string& error);

// "x,y,z,yaw,pitch,roll": the position in metres and three angles in degrees.
// rotation = Yaw * Pitch * Roll (roll turns first): yaw about the room's y
// turns forward (+z) toward +x, pitch about the camera's x turns forward
// toward +y (up), roll about forward turns up (+y) toward -x.
std::optional<SceneCamera> cameraFromPoseText(const std::string& text, std::string& error);

// A file holding one matrix, 16 numbers or 4 rows of 4, row-major.
std::optional<SceneCamera> readCameraPose(const std::string& path, std::string& error);

}  // namespace quorlane::tools
