// ROS 2 messages in CDR, the bytes a ROS 2 node puts in a DDS sample and
// rosbag2 in an MCAP message: a 4-byte encapsulation header (00 01 00 00,
// little-endian CDR), then the fields in order, each aligned to its own size
// counted from the end of that header; a string is its length with the
// terminating zero, its bytes and the zero; a sequence its count, then its
// elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ros_messages.h"

namespace quorlane::tools::ros {

std::vector<std::uint8_t> encodePointCloud2(const PointCloud2& cloud);
std::vector<std::uint8_t> encodeTfMessage(const std::vector<TransformStamped>& transforms);
std::vector<std::uint8_t> encodeFrameLayout(const FrameLayout& layout);

// A PointCloud2 from size bytes in either byte order of CDR. Nothing, with the
// reason in error, when the bytes are not one: too short, a length past the
// end, a string without its zero, an unknown encapsulation. Allocates no more
// than the bytes given hold.
std::optional<PointCloud2> decodePointCloud2(const std::uint8_t* bytes, std::size_t size,
                                             std::string& error);

// The same for a TFMessage.
std::optional<std::vector<TransformStamped>> decodeTfMessage(const std::uint8_t* bytes,
                                                             std::size_t size, std::string& error);

// The same for a FrameLayout.
std::optional<FrameLayout> decodeFrameLayout(const std::uint8_t* bytes, std::size_t size,
                                             std::string& error);

}  // namespace quorlane::tools::ros
