// Quorlane points as ROS 2 point clouds and back, and camera placements as
// ROS 2 transforms.
//
// A cloud Quorlane writes: one row, fields x, y, z (float32, metres) and rgb
// (float32 whose bits are 0x00RRGGBB, the PCL convention), 16 bytes a point,
// little-endian, is_dense. Its axes are ROS's camera optical frame, x right,
// y down, z forward: the decoded y negated. A record's millimetres become the
// same floats the library decodes them to, so reading the cloud back gives
// the records bit for bit.
//
// The world frame: ROS wants it right-handed with z up, the room of the
// extrinsics is the decoded axes' room (x right, y up, z forward, left-handed).
// World x is room x, world y is room z, world z is room y.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "extrinsics.h"
#include "quorlane.h"
#include "ros_messages.h"

namespace quorlane::tools::ros {

constexpr std::uint32_t kQuorlanePointStep = 16;

// A cloud of records, in the layout above.
PointCloud2 cloudFromRecords(const KinectPoint* points, std::size_t count, const Time& stamp,
                             const std::string& frameId);

// A cloud of a fetched frame's decoded points (head and body alike).
PointCloud2 cloudFromDecodedFrame(const KinectDecodedFrame& frame, const Time& stamp,
                                  const std::string& frameId);

// What reading a cloud's points gave besides the points.
struct CloudReading {
    std::vector<KinectPoint> points;
    std::uint64_t notFinite = 0;   // a coordinate NaN or infinite: skipped
    std::uint64_t outOfRange = 0;  // a coordinate past int16 millimetres: dropped
    std::uint64_t thinned = 0;     // left out to keep within the most points asked
};

// The points of a cloud of any common layout: x, y, z float32 at any offsets,
// optional rgb or rgba (packed in a float32 or a uint32; white without), any
// point_step and row_step, either byte order. Back to the decoded axes (y
// negated) and records; at most mostPoints of them, thinned evenly. Nothing,
// with the reason in error, when the layout has no x, y, z float32, a field
// or a row reaches past the point or the data, or data is shorter than the
// rows claim.
std::optional<CloudReading> readCloudPoints(const PointCloud2& cloud, std::size_t mostPoints,
                                            std::string& error);

// The transform from the world frame to a camera's optical frame for the
// camera's placement in the room. Nothing when the placement's rotation is not
// rigid (a transform can only carry a rotation).
std::optional<TransformStamped> transformFromPlacement(const Placement& placement,
                                                       const std::string& worldFrame,
                                                       const std::string& cameraFrame,
                                                       const Time& stamp);

}  // namespace quorlane::tools::ros
