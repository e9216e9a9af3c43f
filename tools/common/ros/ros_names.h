// ROS 2 names for Quorlane cameras. A camera's SN (up to 12 raw bytes, any
// value) becomes one valid ROS name and back: "sn_" then the SN with every
// byte outside [A-Za-z0-9] (the underscore too) written as '_' and two
// lowercase hex digits. The SN's trailing zero bytes, the wire's padding, are
// not part of it: "cam 1" -> "sn_cam_201".
#pragma once

#include <optional>
#include <string>

namespace quorlane::tools::ros {

// The camera's name, also its frame_id.
std::string cameraName(const std::string& sn);

// The SN of a camera name, without padding; nothing when name is not one that
// cameraName gives (a byte escaped that need not be, upper-case hex, more than
// 12 bytes).
std::optional<std::string> snFromCameraName(const std::string& name);

// The camera's point-cloud topic as ROS 2 names it: "/quorlane/<name>/points".
std::string pointsTopic(const std::string& sn);

// The DDS topic that carries a ROS 2 topic: "rt" in front ("/a/b" -> "rt/a/b").
std::string ddsTopic(const std::string& rosTopic);

}  // namespace quorlane::tools::ros
