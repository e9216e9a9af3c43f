// quorlane-ros2 publish: a render client of a mediator that puts each
// camera's new frames on DDS as the ROS 2 topic /quorlane/<name>/points
// (sensor_msgs/msg/PointCloud2) and the cameras' placements on /tf_static.
#pragma once

#include "dds_bus.h"
#include "extrinsics.h"
#include "ros2_options.h"

namespace quorlane::tools::ros2 {

// Runs until stopped; the exit status.
int runPublish(const PublishOptions& options, const BusChoice& bus, DdsBus& dds,
               const Extrinsics& extrinsics);

}  // namespace quorlane::tools::ros2
