// quorlane-ros2 ingest: a ROS 2 PointCloud2 topic taken from DDS and uploaded
// to a mediator as the frames of one device.
#pragma once

#include "dds_bus.h"
#include "ros2_options.h"

namespace quorlane::tools::ros2 {

// Runs until stopped; the exit status.
int runIngest(const IngestOptions& options, const BusChoice& bus, DdsBus& dds);

}  // namespace quorlane::tools::ros2
